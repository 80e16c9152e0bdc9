// vorex -- the -u mode: the discovery report reader and the upgrade it drives.
#pragma once

#include <libxml/xmlreader.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rarud_OPA.h"

/// What the filling pass carries from one node to the next.
struct report_reader_state {
    int32_t device_index = 0;  ///< record the leaves of the current device fill
    bool in_device = false;    ///< between a device's start and its end
    std::string fw_type;       ///< value of the most recent type element
};

/// Counting pass step: adds 1 to *deviceCnt when the reader stands on the
/// start of a device element.
void read_num_device_elements(xmlTextReaderPtr reader, int32_t* deviceCnt);

/// Filling pass step: applies the node the reader stands on to
/// records[state.device_index] and advances the index at the end of a device
/// (or at a device written <device/>). Leaves outside every device, and
/// leaves past the last record, change no record; type elements set the
/// current firmware type wherever they stand.
void process_node(xmlTextReaderPtr reader, std::vector<nic_info>& records,
                  report_reader_state& state);

/// Takes a running-version text into the record for firmware type pImageType.
void read_FW_cur_version(nic_info* pCurNinfo, const char* pImageType, const char* pVersion);

/// The action rule: sets nic_to_flash for upgrade, rewrite and downgrade,
/// and composes pbus_info (through bus_info) from the record's bus parts.
void apply_report_action(nic_info& nic, const std::string& value);

/// True for an address of the enumeration's form: four, two and two
/// lower-case hex digits, a point, one digit 0-7 ("0000:81:00.0").
bool is_pci_address(const text& address);

/// Both reading passes over path: creates g_ninfo and firmware_id with one
/// entry per device and fills them. Returns 0 and the count, or 2 after one
/// "[ERROR]    " log line (unreadable, not well-formed, with a document type
/// declaration, or more than k_max_report_devices devices).
int32_t load_discovery_report(const std::string& path, int32_t& deviceCnt);

/// Looks every loaded device up in the catalogue and hands those found to
/// the flashing sequence. Returns 0 when fewer devices failed than there
/// are, else 2 after the log line.
int32_t flash_report_devices(int32_t deviceCnt);

/// Everything the -u mode does once the event log is open.
int32_t run_report_upgrade(const std::string& path);

/// Puts back what a report run changes (the records, firmware_id, bus_info,
/// read_discovery, nic_count, the identifier texts and the run-state bits),
/// so that the reader can run again in the same process.
void reset_report_globals();
