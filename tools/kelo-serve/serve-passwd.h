/* serve-passwd.h: "kelo-serve passwd FILE NAME": adds a user to a users
 * file or gives it a new password. */
#pragma once

/* @argc and @argv start at "passwd". Returns the exit status. */
int serve_passwd_main(int argc, char **argv);
