#include "base/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

namespace brinvel {

Runtime::Runtime(unsigned workers, unsigned blocking) : workers_(workers), blocking_(blocking) {}

Runtime::~Runtime() { join(); }

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while static objects are torn down.
  static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()), 32);
  return *rt;
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(workers_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { boost::asio::post(blocking_, std::move(work)); }

void Runtime::join() {
  workers_.join();
  blocking_.join();
}

}  // namespace brinvel
