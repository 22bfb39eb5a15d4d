// Leaks that are not ours, for the sanitizer builds of this test program: fontconfig keeps parts
// of the configuration it parses on first use (poppler asks it for every font a PDF names but
// does not embed) where its own clean-up does not reach them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
