// Small pieces the C++ benchmarks share: knobs from the environment, core lists, medians.
#ifndef KELVOR_BENCH_UTIL_H
#define KELVOR_BENCH_UTIL_H

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline std::string env_or(const char *name, const char *def)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : def;
}

// "0-1" or "0,2,3" into a CPU set.
inline cpu_set_t cpus(const std::string &spec)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(',', pos);
        std::string part = spec.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        int a = 0, b = 0;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
            for (int c = a; c <= b; c++) CPU_SET(c, &set);
        }
        else if (sscanf(part.c_str(), "%d", &a) == 1) {
            CPU_SET(a, &set);
        }
        pos = end == std::string::npos ? spec.size() : end + 1;
    }
    return set;
}

// Pins the calling thread (and what it starts afterwards) to set.
inline void pin(const cpu_set_t &set)
{
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        perror("sched_setaffinity");
        exit(1);
    }
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "min-max" of v, each printed with fmt's two conversions.
inline std::string range(const std::vector<double> &v, const char *fmt)
{
    char b[64];
    snprintf(b, sizeof(b), fmt, v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()),
             v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return b;
}

} // namespace bench

#endif
