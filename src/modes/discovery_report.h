// vorex -- the discovery report writer of the -d mode and its helpers.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rarud_OPA.h"

/// Writes the whole report of the inventory and saves it to
/// g_XMLDiscoveryReport. Returns 0 when the report was saved; otherwise one
/// "[ERROR]    " line is in the event log, the old file at the path is
/// unchanged, and the result is 1.
int32_t xml_discovery_report();

/// Creates the writer and its in-memory document (both out-parameters) and
/// writes everything up to the opening of devices. On failure *writer stays
/// null and the error is logged.
void write_XML_start_elements(xmlTextWriterPtr* writer, xmlDocPtr* doc);
/// Writes one device element for inventory index IdxNic, with its fw_item.
void write_XML_device_elements(xmlTextWriterPtr writer, int32_t IdxNic);
/// Writes the fw_item elements of one adapter (one, "ROM", when nic_fw_known).
void write_XML_FW_item(xmlTextWriterPtr writer, int32_t IdxNic);

/// pAttribute = the highest catalogue version by sort key; empty without images.
void build_XML_FW_item_version(const char* pFwtype, std::string& pAttribute, uint32_t uIdx);
/// pAttribute = the running version "%d.%d.%d".
void build_XML_FW_item_active_version(const char* pFwtype, std::string& pAttribute, int32_t IdxNic);
/// pAttribute = "upgrade", "rewrite", "downgrade" or "Nothing"; sets
/// nic_to_flash for the first two.
void recommend_XML_FW_action(const char* pFwtype, std::string& pAttribute, int32_t IdxNic);

/// The bus parts of a PCI address "0000:81:00.0": "0000:81", "00", "0".
/// Empty when the address is absent or lacks the separator a part needs.
std::string report_bus_number(const text& pbus_info);
std::string report_device_number(const text& pbus_info);
std::string report_function_number(const text& pbus_info);

/// The value as XML can carry it: bytes that are not UTF-8, and characters
/// that XML 1.0 does not allow (control characters), become '?'.
std::string xml_safe_value(const std::string& value);

/// Saves doc to path through a temporary file in the same directory that is
/// written, flushed to disk and renamed over path. Returns the reason on
/// failure; then path is untouched and no temporary file is left.
std::optional<std::string> save_report_file(xmlDocPtr doc, const std::string& path);
