/* kelostream.h: the whole interface of libkelostream. */
#pragma once

#include "kelo-error.h"
#include "kelo-enums.h"
#include "kelo-map.h"
#include "kelo-frame.h"
#include "kelo-stream.h"
#include "kelo-channel.h"
