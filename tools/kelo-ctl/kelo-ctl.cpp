/* kelo-ctl.cpp: the command-line tool's entry point and family dispatch. */
#include "kelo-ctl.h"
#include "kelo-ctl-device.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns the first command-line word into a call to a command family. This table drives both the
// help listing and the dispatch in main(), so an entry added here shows up in both. main() first
// deals with a missing word, the help flags and the version, and a word that matches no entry ends
// as a usage error.
const KeloCtlFamily families[] = {
  { "channels", "list the channels with their information", kelo_ctl_channels },
  { "channel", "query or configure one channel", kelo_ctl_channel },
  { "counts", "device-wide numbers of inputs and channels", kelo_ctl_counts },
  { "streams", "list the service's streams with their information", kelo_ctl_streams },
  { "stream", "query or control one stream", kelo_ctl_stream },
  { "snapshot", "take one image into a file", kelo_ctl_snapshot },
  { "record", "record a stream into a file", kelo_ctl_record },
  { "events", "print a stream's events as they arrive", kelo_ctl_events },
  { "map", "encode and decode maps in their binary wire form", kelo_ctl_map },
};

void
print_help(FILE *out)
{
  std::fputs("Usage: kelo-ctl COMMAND [ARGUMENT...]\n"
             "\n"
             "Commands:\n",
             out);
  for (const KeloCtlFamily &f : families)
    std::fprintf(out, "  %-10s %s\n", f.name, f.summary);
  std::fputs("\n"
             "Run 'kelo-ctl COMMAND --help' for the subcommands of a command;\n"
             "'kelo-ctl --version' prints the version. The settings keys are listed in\n"
             "kelo-ctl(1) and on the settings-key page of the reference.\n",
             out);
}

} // namespace

int
main(int argc, char **argv)
{
  if (argc < 2) {
    print_help(stderr);
    return KELO_CTL_EXIT_USAGE;
  }
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    // Help that was asked for goes to standard output with status 0; the same text for a missing
    // command goes to standard error with status 2.
    print_help(stdout);
    return KELO_CTL_EXIT_OK;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::puts("kelo-ctl " KELO_VERSION);
    return KELO_CTL_EXIT_OK;
  }
  // The shift makes the family's name its argv[0]: 'kelo-ctl map X' has argc 3 and calls run()
  // with argc 2 and argv { map, X }. What run() returns becomes the exit status.
  for (const KeloCtlFamily &f : families)
    if (!std::strcmp(argv[1], f.name))
      return f.run(argc - 1, argv + 1);

  std::fprintf(stderr, "kelo-ctl: unknown command '%s'\nTry 'kelo-ctl --help'.\n", argv[1]);
  return KELO_CTL_EXIT_USAGE;
}
