/* libx265 keeps a few kilobytes of every encoder after closing it; the leak
 * checker of sanitized builds is told so, and nothing else is hidden. */
extern "C" __attribute__((visibility("default"), used)) const char *
__lsan_default_suppressions()
{
  return "leak:libx265.so\n";
}
