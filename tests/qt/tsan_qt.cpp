// ThreadSanitizer settings for the window tests (only read in a -fsanitize=thread build).
//
// Qt paints large images with a thread pool of its own and hands the pieces over with
// synchronisation that is not instrumented, so ThreadSanitizer reports the pool's memory traffic
// (memmove, new, delete called from inside Qt) as races between Qt's threads. Those calls are
// ignored when they come from the Qt libraries; every access made by our own code, including
// the code that runs on Qt's threads, is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Svg.so.6\n";
}
