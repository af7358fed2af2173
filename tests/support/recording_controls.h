// A test double: a Controls implementation that remembers every call and the resulting state of each control.
//
// Tests of the update driver assert on it instead of a screen; it starts from the window's layout
// (Exit and the status picture visible with picture 182, everything else hidden). Thread-safe, so
// the worker and the test thread may both use it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/controls.h"

namespace veltisp::app {

class RecordingControls : public Controls {
 public:
  struct State {
    bool visible = false;
    bool enabled = true;
    int picture = 0;
    int position = 0;
    int low = 0, high = 100;
    std::string text;
    std::string description;
  };

  RecordingControls();

  void Show(int id, bool visible) override;
  void Enable(int id, bool enabled) override;
  void SetText(int id, std::string_view text) override;
  void SetDescription(int id, std::string_view text) override;
  void SetPicture(int id, int bitmap) override;
  void SetProgressRange(int id, int low, int high) override;
  void SetProgress(int id, int position) override;
  void SetTitle(std::string_view title) override;
  void BringToFront() override;
  void Beep() override;
  void RefreshCursor() override;
  void MessageBox(std::string_view text, std::string_view caption) override;

  State Get(int id) const;
  bool Visible(int id) const { return Get(id).visible; }
  bool Enabled(int id) const { return Get(id).enabled; }
  int Picture(int id) const { return Get(id).picture; }
  int Position(int id) const { return Get(id).position; }
  std::string Title() const;
  int Beeps() const;
  int FrontRequests() const;
  std::vector<std::string> MessageBoxes() const;
  // Every call in order, e.g. "show 1004 1", "picture 1107 178", "progress 1008 42".
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  void Record(std::string call);
  mutable std::mutex mutex_;
  std::map<int, State> states_;
  std::vector<std::string> calls_;
  std::vector<std::string> boxes_;
  std::string title_;
  int beeps_ = 0;
  int fronts_ = 0;
};

}  // namespace veltisp::app
