/*
 * Names and pins the calling thread through the Linux pthread calls. Pinning parses and checks the
 * whole list before it applies a mask, then reads the mask back, since a successful call does not
 * prove that every listed CPU was taken.
 */
#include "util/thread.hpp"

#include "util/checked.hpp"
#include "util/logging.hpp"
#include "util/split_list.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace util {

void setThreadName(std::string name) {
    // The kernel keeps 16 bytes including the terminator.
    if (name.size() > 15) name.resize(15);
    // A longer name would be refused with ERANGE, not shortened, so the cut has to come first.
    pthread_setname_np(pthread_self(), name.c_str());
}

void setCpuAffinity(const std::string &cpuList) {
    std::vector<int> cpus;
    splitList(cpuList, cpus, ',', [](const std::string &piece) { return util::stoi(piece); });
    if (cpus.empty()) return;

    // Counts offline CPUs too, so such an index passes the range check and is caught by the
    // read-back at the end. With 8 configured, 0 to 7 pass and 8 is fatal.
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    for (int cpu : cpus) {
        LUMORIX_CHECK(cpu >= 0 && cpu < CPU_SETSIZE && cpu < configured,
                      "CPU affinity: CPU %d in \"%s\" does not exist (this machine has %ld)", cpu,
                      cpuList.c_str(), configured);
        CPU_SET(cpu, &wanted);
    }
    // The pthread call returns its error number and leaves errno alone, unlike sched_getaffinity
    // below.
    const int error = pthread_setaffinity_np(pthread_self(), sizeof(wanted), &wanted);
    LUMORIX_CHECK(error != EINVAL, "CPU affinity: no CPU in \"%s\" is online and allowed for this process",
                  cpuList.c_str());
    LUMORIX_CHECK(error == 0, "CPU affinity: cannot pin the thread to \"%s\": %s", cpuList.c_str(),
                  std::strerror(error));
    // The kernel quietly leaves out CPUs that are offline or outside the
    // process's cpuset as long as one remains: read the mask back.
    cpu_set_t applied;
    CPU_ZERO(&applied);
    LUMORIX_CHECK(sched_getaffinity(0, sizeof(applied), &applied) == 0, "CPU affinity: cannot read back: %s",
                  std::strerror(errno));
    // For "2,3" with CPU 3 offline, the call above succeeds with CPU 2 alone, and the check stops
    // at 3.
    for (int cpu : cpus) {
        LUMORIX_CHECK(CPU_ISSET(cpu, &applied),
                      "CPU affinity: CPU %d in \"%s\" is offline or not allowed for this process", cpu,
                      cpuList.c_str());
    }
}

}  // namespace util
