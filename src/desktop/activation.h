#pragma once
// Starting the program again while it runs brings its window back instead of
// opening an empty second instance. The default instance listens on a socket
// in the user's private runtime directory (0700, its socket 0600, peers of
// other users refused); a new start asks it to show its main window and ends.
// An instance started on purpose (--instance=N) and a watchdog's restart do
// not ask.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/task_owner.h"
#include "base/result.h"

namespace brinvel::desktop {

// The socket of the default instance that keeps its data in `data_dir`: one
// per data directory, so a second tree (tests, a development build) is not
// mistaken for this one.
std::string activation_socket_path(const std::filesystem::path& data_dir);

// Asks the instance listening at `socket_path` to show its main window.
// True when it said it did; false when none listens or it did not answer
// within `limit`.
bool ask_running_instance_to_show(const std::string& socket_path,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Serves the requests of later starts until destroyed; `show` runs on the
// listener's thread for every request of a peer of the same user.
class ActivationListener {
 public:
  static Result<std::unique_ptr<ActivationListener>> start(const std::string& socket_path, std::function<void()> show);
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;
  void stop();

 private:
  ActivationListener(std::string path, int listen_fd, int wake_fd, std::function<void()> show);
  void serve();
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::function<void()> show_;
  tasks::Thread thread_;
};

}  // namespace brinvel::desktop
