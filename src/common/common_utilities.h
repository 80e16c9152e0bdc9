// vorex -- PCI enumeration, sysfs identifiers and the two adapter probes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "rarud_OPA.h"

struct pci_filter;

/// Lists the PCI functions whose class is in pmatch_pattern (pattern_count
/// entries), one per device, sorted by address, with the vendor name of each.
/// Returns 0 when at least one is listed; otherwise prints "NO Interface
/// Found" on standard output and returns 1. When vendor_ids is given it
/// receives the PCI vendor id of each listed function (same order).
int32_t get_interface_list(std::vector<std::string>& pppif, std::vector<std::string>& vendor_name,
                           const int32_t* pmatch_pattern, int pattern_count, int32_t* pif_count,
                           std::vector<int32_t>* vendor_ids = nullptr);

/// Parses "domain:bus:slot.function" into f. Returns null on success, else
/// one of five constant messages.
const char* pci_filter_parse_pciid(struct pci_filter* f, const char* str);

/// Case-insensitive comparison of two address texts (qsort comparator over
/// std::string slots).
int32_t cmp_pci_id_nums(const void* pci_id1, const void* pci_id2);

/// Reads vendor, device, subsystem vendor and subsystem device ids of one
/// function from sysfs, each file as sysfs_id::parse takes it; a file that
/// holds no identifier gives 0. 0 on success, 1 when a file cannot be opened
/// (one "ERROR: " line on standard error, nothing stored).
int32_t get_pci_info(const char* pbus_info, int32_t* ppci_ven, int32_t* ppci_dev,
                     int32_t* ppci_sub_ven, int32_t* ppci_sub_dev);

/// The four identifiers of one PCI function as its sysfs directory gives them.
struct pci_ids {
    unsigned vendor = 0;
    unsigned device = 0;
    unsigned subsystem_vendor = 0;
    unsigned subsystem_device = 0;
};

/// Reads the four identifiers of the function at address with the reader of
/// get_pci_info, strictly: each file must hold an identifier. Returns nullopt, with why naming the
/// file and the fault, when the directory or a file is missing or unreadable
/// or holds something else. Prints nothing.
std::optional<pci_ids> read_pci_ids(const std::string& address, std::string& why);

/// The resource file of the function at address, through which the tools
/// reach the adapter: <root>/sys/bus/pci/devices/ADDR/resource0.
std::string resource_file(const std::string& address);

/// Version probe of the adapter at pbus_info: "./nic_fw/hfi1_eprom -d <its
/// resource file> -V -o", started without a shell, its standard output read
/// through a pipe (its standard error is vorex's). 0 when a version text with
/// at least one character was found; 1 without running anything for an
/// address that is not one.
int32_t get_firmware_version(const char* pbus_info, text* ppfw);
/// Card-type probe: "<lspci> -nv -s ADDR" without a shell, its standard
/// output and error read through one pipe. 0 when a Subsystem line gave at
/// least one character; 1 without running anything for an address that is
/// not one.
int32_t get_card_type(const char* pif, text* dev_type);

/// The line scans of the two probes over an open stream, read in pieces of at
/// most 499 characters (for tests and fuzzing without a child process).
int32_t scan_firmware_version(FILE* stream, text* ppfw);
int32_t scan_card_type(FILE* stream, text* dev_type);
