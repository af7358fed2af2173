// ThreadSanitizer settings for the window tests (only read in a -fsanitize=thread build).
//
// Qt paints large images with a thread pool of its own and hands the pieces over with
// synchronisation that is not instrumented, so ThreadSanitizer reports the pool's memory traffic
// (memmove, new, delete called from inside Qt) as races between Qt's threads. Those calls are
// ignored when they come from the Qt libraries; every access made by our own code, including
// the code that runs on Qt's threads, is still checked.
//
// One consequence is named apart: the worker wakes the window by posting an event it allocates
// (the MainWindow constructor's wake function); Qt hands it over and frees it out of sight, so
// when the allocator gives the same memory to an event Qt makes later on the window's thread,
// reading that event looks like a race with the worker's allocation. Only reports whose stack
// holds that wake function are dropped.
extern "C" const char* __tsan_default_suppressions() {
  return "race:veltisp::qt::MainWindow::MainWindow\n"
         "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Svg.so.6\n";
}
