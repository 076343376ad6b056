#pragma once
// The processors this process may run on: its affinity (taskset, a
// container's cpuset), not all the machine has. More busy threads than these
// only take turns, and idle ones still hold their stacks and heaps.
namespace brinvel {

unsigned usable_cpus();

}  // namespace brinvel
