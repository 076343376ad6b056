#pragma once
// The GTK main thread: every GTK and WebKit call happens there. Other threads
// hand work over and wait for it; on the main thread work runs at once.
#include <functional>

namespace brinvel::gtk {

// Called once by the thread that runs the event loop, before anything else.
void mark_main_thread();
bool on_main_thread();

// Runs the work on the main thread and waits for it. False when the event
// loop has ended and the work could not run.
bool run_on_main_sync(const std::function<void()>& work);
// Queues the work for the main thread without waiting.
void post_to_main(std::function<void()> work);

// After the loop: waiting callers give up instead of waiting for ever.
void mark_loop_ended();
bool loop_ended();

}  // namespace brinvel::gtk
