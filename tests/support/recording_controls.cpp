/*
 * Stands in for a window's controls by keeping each setter's effect in memory, where a test can
 * read it back. A setter takes the mutex, changes the remembered state and appends a line of text
 * to the call log, all under one lock, so the log order matches the order of the changes. The
 * getters take the same lock and return copies, which later calls do not alter.
 */
#include "tests/support/recording_controls.h"

namespace veltisp::app {

// Writes the states directly instead of through the setters, so the call log starts empty. No lock
// is taken, as no other thread can hold the object yet.
RecordingControls::RecordingControls() {
  // The window as laid out, before initialisation changes anything.
  for (int id : {kIdcExit, kIdcStatusPicture, kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits,
                 kIdcPercent, kIdcResultMark, kIdcStatusText})
    states_[id].visible = true;
  for (int id : {kIdcProgress, kIdcUpdate, kIdcUnusedPicture, kIdcUnusedPicture2,
                 kIdcUnusedPicture3, kIdcFirmwareVersion})
    states_[id].visible = false;
  states_[kIdcStatusPicture].picture = kBmpDarkController;
  states_[kIdcUnusedPicture].picture = kBmpWaiting;
  for (int id : {kIdcDigitHundreds, kIdcDigitTens, kIdcDigitUnits}) states_[id].picture = kBmpDigit0;
  states_[kIdcPercent].picture = kBmpPercent;
  states_[kIdcResultMark].picture = kBmpPass;
}

// The caller must already hold mutex_; it is not recursive, so locking it again here would be an
// error.
void RecordingControls::Record(std::string call) { calls_.push_back(std::move(call)); }

void RecordingControls::Show(int id, bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].visible = visible;
  Record("show " + std::to_string(id) + " " + (visible ? "1" : "0"));
}
void RecordingControls::Enable(int id, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].enabled = enabled;
  Record("enable " + std::to_string(id) + " " + (enabled ? "1" : "0"));
}
void RecordingControls::SetText(int id, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].text = std::string(text);
  Record("text " + std::to_string(id) + " " + std::string(text));
}
void RecordingControls::SetDescription(int id, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].description = std::string(text);
  Record("description " + std::to_string(id) + " " + std::string(text));
}
void RecordingControls::SetPicture(int id, int bitmap) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].picture = bitmap;
  Record("picture " + std::to_string(id) + " " + std::to_string(bitmap));
}
void RecordingControls::SetProgressRange(int id, int low, int high) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].low = low;
  states_[id].high = high;
  Record("range " + std::to_string(id) + " " + std::to_string(low) + " " + std::to_string(high));
}
// The position is kept as given, not clamped to the range: 150 in a range of 0 to 100 reads back
// as 150.
void RecordingControls::SetProgress(int id, int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id].position = position;
  Record("progress " + std::to_string(id) + " " + std::to_string(position));
}
void RecordingControls::SetTitle(std::string_view title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = std::string(title);
  Record("title " + title_);
}
void RecordingControls::BringToFront() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++fronts_;
  Record("front");
}
void RecordingControls::Beep() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++beeps_;
  Record("beep");
}
void RecordingControls::RefreshCursor() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("cursor");
}
// Returns at once instead of waiting for an answer. The caption goes only into the list of boxes:
// text "Done" with caption "Update" is kept there as "Update: Done" but logged as "messagebox
// Done".
void RecordingControls::MessageBox(std::string_view text, std::string_view caption) {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.push_back(std::string(caption) + ": " + std::string(text));
  Record("messagebox " + std::string(text));
}

RecordingControls::State RecordingControls::Get(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find because operator[] would insert an entry, which a const method cannot do. An unknown
  // id yields the defaults: hidden, enabled, range 0 to 100.
  auto it = states_.find(id);
  return it == states_.end() ? State{} : it->second;
}
std::string RecordingControls::Title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}
int RecordingControls::Beeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beeps_;
}
int RecordingControls::FrontRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fronts_;
}
std::vector<std::string> RecordingControls::MessageBoxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boxes_;
}
std::vector<std::string> RecordingControls::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}
// Empties only the log, so a test can look at the calls of its next step; states, title, boxes and
// both counters stay.
void RecordingControls::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace veltisp::app
