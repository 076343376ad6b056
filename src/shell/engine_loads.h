#pragma once
// Which of a web engine's load signals a shell tells as a view's page loads
// (PageLoad), so each told load is one load and its answer is its own.
//
// A load the program asks for (a view's first address, an address loaded as
// the address bar loads it) counts as begun when asked: the engine reports
// its start only later, and before that start it may still report the end
// or the document of the load the asked one replaces, and the asked load's
// own password prompt (the network answers before the page's start is
// told). The start the engine reports afterwards is that same load, not a
// new one, unless the engine then reports that load cancelled before its
// document at an address other than the one asked: that start was the
// replaced load's, told late, and the asked one is still to begin (except
// where the page's process ended before the ask: its loads tell nothing
// more, as when the view loads its page again in a new process). A load
// the page begins itself (a link, a script, a reload) is told when the
// engine reports it. Each load's failure is told once.
//
// Per view, on the shell's main thread; no toolkit here, so the decisions
// are checked without a window.

namespace brinvel::shell {

class EngineLoads {
 public:
  // The program asked the view for an address: tell Started now.
  void asked() {
    asked_ = true;
    begin();
    // After the page's process ended nothing more comes of the loads it had:
    // the next start is surely the asked load's.
    asked_after_gone_ = gone_;
    gone_ = false;
  }
  // The engine has yet to begin the load the program asked for.
  bool awaiting_asked() const { return asked_; }
  // The engine reports a load began: true to tell Started (a load of the
  // page's own); false when it is the asked load, told when asked.
  bool started() {
    if (asked_) {
      asked_ = false;
      taken_for_asked_ = !asked_after_gone_;
      return false;
    }
    begin();
    gone_ = false;
    return true;
  }
  // The engine cancelled the load it began last, before its document, at
  // an address other than the one asked (`other_address`): when that start
  // was taken for the asked load's, it was the replaced load's, and the
  // asked load is still to begin.
  void cancelled(bool other_address) {
    if (taken_for_asked_ && other_address && !committed_) asked_ = true;
  }
  // Until the engine begins the asked load, what it reports of an end or a
  // document is of the load the asked one replaced: no answer of the asked
  // load (its document is still the view's, and told as such).
  bool replaced_load() const { return asked_; }
  // A document took the view.
  void committed() {
    if (!asked_) committed_ = true;
  }
  // The engine reports a load ended: true to tell Finished; false for the
  // end of a load the asked one replaced, or a load already told ended.
  bool finished() {
    if (asked_ || !loading_) return false;
    loading_ = false;
    return true;
  }
  // A failure of the load under way may be told (once per load): true marks
  // it told.
  bool failing() {
    if (failure_told_) return false;
    failure_told_ = true;
    return true;
  }
  // The process of the view's page ended, and with it whatever load it had
  // (an asked one not begun included): a failure after it is told again.
  void process_gone() {
    asked_ = false;
    loading_ = false;
    failure_told_ = false;
    gone_ = true;
  }
  bool loading() const { return loading_; }
  // The load under way brought its document.
  bool has_committed() const { return committed_; }
  bool failure_told() const { return failure_told_; }

 private:
  void begin() {
    loading_ = true;
    committed_ = false;
    failure_told_ = false;
    taken_for_asked_ = false;
  }
  bool asked_ = false;
  // The page's process ended since the last load began, and the asked load
  // was asked after that.
  bool gone_ = false;
  bool asked_after_gone_ = false;
  // The start of the load under way was taken for the asked load's, and
  // may have been a replaced load's told late.
  bool taken_for_asked_ = false;
  bool loading_ = false;
  bool committed_ = false;
  bool failure_told_ = false;
};

}  // namespace brinvel::shell
