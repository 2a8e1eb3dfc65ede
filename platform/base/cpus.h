// The number of CPUs this process may run on.
#pragma once

namespace base {

// The CPUs of the process's affinity mask, which taskset or a container's
// cpuset may have narrowed below the machine's count; at least 1.
int UsableCpus();

}  // namespace base
