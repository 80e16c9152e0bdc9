// Times vorex's own catalogue reader in a fresh process: the first lookup
// (which reads the catalogue) and then one lookup for each of N adapters of
// the benchmark's servers, as the inventory builder makes them. Prints
// "FIRST_US REST_US MATCHED CPU_US": the wall time of the first lookup and
// of the N lookups, how many of them found an entry, and the CPU time of
// all of them (this process's, user and system). Run it in the package
// directory.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rarud_OPA.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: catalogue_lookups ENTRIES ADAPTERS\n");
        return 2;
    }
    const int entries = std::atoi(argv[1]);
    const int adapters = std::atoi(argv[2]);
    if (entries <= 0 || adapters <= 0) {
        return 2;
    }
    pevent_fout = std::fopen("/dev/null", "w");
    g_ninfo.assign(static_cast<size_t>(adapters), nic_info{});
    std::vector<XMLFW_INFO> buffer(k_max_fw_entries);
    sub_ven_id_new = "8086";
    auto lookup = [&](int i) {
        // The card type of adapter i on the benchmark's servers.
        const int type = (i * entries / adapters) % entries + 4096;
        char key[64];
        std::snprintf(key, sizeof key, "8086-24F0-8086-%04X-%04x", type, type);
        sub_dev_id_new = std::string(key + 15, 4);
        nic_count = i;
        g_ninfo[static_cast<size_t>(i)].fw_count = 0;
        buffer.assign(k_max_fw_entries, XMLFW_INFO{});
        return read_NIC_FW_xml_file(key, buffer);
    };
    const auto cpu_now = [] {
        struct timespec t {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    const long long cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    int matched = lookup(0);
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < adapters; ++i) {
        matched += lookup(i);
    }
    const auto end = std::chrono::steady_clock::now();
    const long long cpu_us = cpu_now() - cpu_start;
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    std::printf("%lld %lld %d %lld\n",
                static_cast<long long>(duration_cast<microseconds>(first - start).count()),
                static_cast<long long>(duration_cast<microseconds>(end - first).count()),
                matched - 1, cpu_us);
    return 0;
}
