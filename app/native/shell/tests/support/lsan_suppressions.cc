// Leak reports that are not ours: libraries that keep caches for the whole process and leave
// them to the exit (fontconfig's font sets, JavaScriptCore's heap of a view that never loaded a
// page). Linked into every shell test program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
