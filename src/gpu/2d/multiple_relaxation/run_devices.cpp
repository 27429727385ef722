/*
 * Shares out the run's devices among its processes by letting each compute the same split from the
 * gathered offers and pick out its own part.
 */
#include "run_devices.h"

#include "../../../common/ranks.h"
#include "decomposition.h"

#include <algorithm>

namespace quillow {

RunDevices plan_run_devices(int nX, int reported_devices, Problems& problems)
{
    // Gathered before any check, so a process without devices still takes part, offering 0.
    const std::vector<long long> offered = ranks::all_gather(std::min(std::max(reported_devices, 0), max_gpus));
    const int widest_split = std::max(1, nX / (2 * halo_width));
    const int processes = static_cast<int>(offered.size());
    RunDevices devices;
    int before = 0;
    for (int r = 0; r < processes; ++r) {
        // Earlier processes are served first: with a widest split of 5 and two processes offering
        // 4 each, the first takes 4 and the second 1, starting at device 4.
        const int taken = std::min(static_cast<int>(offered[static_cast<std::size_t>(r)]),
                                   std::max(0, widest_split - before));
        if (r == ranks::rank()) {
            devices.first = before;
            devices.count = taken;
        }
        before += taken;
    }
    devices.total = before;
    // A process lacking a device reports that alone, not the grid's limit as well.
    if (reported_devices < 1) {
        problems.push_back("Error: no usable GPU was found" + ranks::where() + ". quillow needs at least one device.");
    } else if (processes > widest_split) {
        problems.push_back("Error: a grid of nX = " + std::to_string(nX) + " columns gives at most " +
                           std::to_string(widest_split) + " devices a share of " + std::to_string(2 * halo_width) +
                           " columns each, too few for the run's " + std::to_string(processes) +
                           " processes. Run it with at most " + std::to_string(widest_split) + " processes.");
    }
    return devices;
}

}  // namespace quillow
