// vorex -- the -u mode: reads a discovery report and flashes what it selects.
#include "report_upgrade.h"

#include <cstring>
#include <optional>

#include "common/common_utilities.h"
#include "run_lock.h"

namespace {

// Held as int because xmlTextReaderNodeType returns an int, so the node types compare without a
// cast.
constexpr int k_node_element_start = XML_READER_TYPE_ELEMENT;
constexpr int k_node_element_end = XML_READER_TYPE_END_ELEMENT;
constexpr int k_node_document_type = XML_READER_TYPE_DOCUMENT_TYPE;
constexpr size_t k_logged_address_chars = 40;

// The two failures differ in the logged message alone; report_pass_failure turns both into result
// 2.
enum class pass_result { done, open_failed, parse_failed };

/// libxml2 would print every parse error of a hand-edited report on standard
/// error; the event log line is this mode's report of it.
void ignore_reader_error(void*, xmlErrorPtr) {}

/// Runs one reading pass, handing each node to step. A report with a
/// document type declaration is not read: the report format has none, and
/// entities declared there could make attribute values expand.
template <typename Step>
pass_result read_pass(const std::string& path, Step step) {
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network on behalf of the
    // report.
    xmlTextReaderPtr reader = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET);
    if (reader == nullptr) {
        return pass_result::open_failed;
    }
    xmlTextReaderSetStructuredErrorHandler(reader, ignore_reader_error, nullptr);
    int status;
    // xmlTextReaderRead gives 1 for a node, 0 at the end of the document and a negative value on
    // an error. Nodes before a broken spot have already gone to step by the time the error shows,
    // so a caller must discard what step gathered unless the result is done.
    while ((status = xmlTextReaderRead(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) == k_node_document_type) {
            // The -1 makes the return below answer parse_failed, just as a syntax error does; the
            // declaration itself is not handed to step.
            status = -1;
            break;
        }
        step(reader);
    }
    xmlFreeTextReader(reader);
    return status == 0 ? pass_result::done : pass_result::parse_failed;
}

int32_t report_pass_failure(pass_result result, const std::string& path) {
    const char* format = result == pass_result::open_failed
                             ? "read_discovery_report: Failed to open %s\n"
                             : "read_discovery_report: Failed to parse %s\n";
    log_event(pevent_fout, tag_error, fmt_text(format, path.c_str()));
    return 2;
}

// Copies the name, because the pointer from libxml2 belongs to the reader. A node without a name
// gives an empty string, which matches no element.
std::string node_name(xmlTextReaderPtr reader) {
    const xmlChar* name = xmlTextReaderConstName(reader);
    return name != nullptr ? reinterpret_cast<const char*>(name) : "";
}

/// An address for a log line: printable characters only, and not too long.
std::string loggable(const std::string& value) {
    std::string shown;
    for (char c : value) {
        // Tested before a further character is added, so a value of exactly 40 characters is shown
        // whole, while one of 41 becomes its first 40 and "...".
        if (shown.size() == k_logged_address_chars) {
            shown += "...";
            break;
        }
        // Bytes from 0x80 up fail this test whether char is signed or not, and a line break
        // becomes '?', so a value cannot split the log line.
        shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return shown;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/// The rule of one leaf element, applied with one attribute value.
void apply_leaf(const std::string& element, const std::string& value, nic_info& nic, size_t index,
                report_reader_state& state) {
    // The caller does not pass the attribute's name, so any attribute of the element counts; with
    // two of them, the later one overwrites a plain field. An element not listed here is ignored.
    if (element == "device_id") {
        nic.pinterfacename = value;
    } else if (element == "venid") {
        nic.ven_id = axtoi(value.c_str());
    } else if (element == "devid") {
        nic.dev_id = axtoi(value.c_str());
    } else if (element == "subvenid") {
        nic.sub_ven_id = axtoi(value.c_str());
    } else if (element == "subdevid") {
        nic.sub_dev_id = axtoi(value.c_str());
    } else if (element == "macaddress") {
        nic.pcurrent_mac = value;
    } else if (element == "product_id") {
        nic.pxmlName[0] = value;
    } else if (element == "busnumber") {
        nic.busnumber = value;
    } else if (element == "devicenumber") {
        nic.devicenumber = value;
    } else if (element == "funcnumber") {
        nic.funcnumber = value;
    } else if (element == "slotnumber") {
        nic.pPort = value;
    } else if (element == "firmware_id") {
        // process_node has checked the index against the records, not against this parallel
        // vector, hence the separate bound.
        if (index < firmware_id.size()) {
            firmware_id[index] = value;
        }
    } else if (element == "active_version") {
        // Uses the type seen last, so the type element has to come before active_version in the
        // report.
        read_FW_cur_version(&nic, state.fw_type.c_str(), value.c_str());
    } else if (element == "action") {
        // The address is put together from the numbers read so far: busnumber, devicenumber and
        // funcnumber have to come before action in the report.
        apply_report_action(nic, value);
    }
}

/// What makes the function at the device's address another one than the
/// report describes (a report of another server, or one written before an
/// adapter was moved or swapped); nullopt when its four ids are the report's.
std::optional<std::string> identity_mismatch(const nic_info& nic) {
    std::string why;
    // The address must be present, as it is dereferenced unchecked; flash_report_devices calls
    // this after is_pci_address has accepted it.
    const std::optional<pci_ids> found = read_pci_ids(*nic.pbus_info, why);
    if (!found) {
        return "cannot be checked (" + why + ")";
    }
    struct compared {
        const char* name;
        unsigned expected;
        unsigned found;
    };
    const compared ids[] = {
        {"vendor", static_cast<unsigned>(nic.ven_id), found->vendor},
        {"device", static_cast<unsigned>(nic.dev_id), found->device},
        {"subsystem vendor", static_cast<unsigned>(nic.sub_ven_id), found->subsystem_vendor},
        {"subsystem device", static_cast<unsigned>(nic.sub_dev_id), found->subsystem_device},
    };
    // Collects all differing ids in one text. Expected vendor 0x1234 and device 0x10 against found
    // 0x1235 and 0x11 give "vendor id 1234 expected, 1235 found, device id 0010 expected, 0011
    // found".
    std::string differences;
    for (const compared& id : ids) {
        if (id.expected != id.found) {
            differences +=
                fmt_text("%s%s id %04x expected, %04x found", differences.empty() ? "" : ", ",
                         id.name, id.expected, id.found);
        }
    }
    if (differences.empty()) {
        return std::nullopt;
    }
    // Begins with a verb, like the text for unreadable ids, because the caller logs it right after
    // "device" and the address.
    return "is another function than the report describes (" + differences + ")";
}

}  // namespace

// Counts start nodes, which <device/> has too, so one element adds one. process_node advances its
// index by the same elements, at the end node or at once for an empty one; the two must stay in
// step, since this count sizes the records.
void read_num_device_elements(xmlTextReaderPtr reader, int32_t* deviceCnt) {
    if (xmlTextReaderNodeType(reader) == k_node_element_start && node_name(reader) == "device") {
        ++*deviceCnt;
    }
}

// Called for the nodes in document order, with state carrying the position from one call to the
// next. The index moves on when a device ends, so while inside a device it is that device's own
// record number.
void process_node(xmlTextReaderPtr reader, std::vector<nic_info>& records,
                  report_reader_state& state) {
    // Name and type are taken before the attribute loop, because once the reader stands on an
    // attribute both calls describe the attribute instead.
    const std::string name = node_name(reader);
    const int type = xmlTextReaderNodeType(reader);

    if (name == "device") {
        if (type == k_node_element_end) {
            ++state.device_index;
            state.in_device = false;
        } else if (type == k_node_element_start) {
            // <device/> has no end node: it is a whole (empty) device.
            if (xmlTextReaderIsEmptyElement(reader) == 1) {
                ++state.device_index;
                state.in_device = false;
            } else {
                state.in_device = true;
            }
        }
        return;
    }
    // Values come from attributes of start nodes; text, comments and end nodes carry nothing for
    // the records.
    if (type != k_node_element_start) {
        return;
    }

    const size_t index = static_cast<size_t>(state.device_index);
    // Null in the header, outside any device. The bound also matters because the file is opened
    // anew for this pass and could hold more devices than were counted.
    nic_info* nic = state.in_device && index < records.size() ? &records[index] : nullptr;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        xmlChar* raw = xmlTextReaderValue(reader);
        const std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
        // xmlTextReaderValue returns a string the caller owns, so it is released once the copy is
        // made.
        xmlFree(raw);
        // The current firmware type follows every type element, also the
        // header's, so that the fw_item's type applies to its active_version.
        if (name == "type") {
            state.fw_type = value;
        } else if (nic != nullptr) {
            apply_leaf(name, value, *nic, index, state);
        }
    }
}

// A version containing "n/a" leaves the version fields and nic_fw_known as they were, so the flag
// marks adapters whose ROM version was really given.
void read_FW_cur_version(nic_info* pCurNinfo, const char* pImageType, const char* pVersion) {
    if (pCurNinfo == nullptr || pVersion == nullptr || std::strstr(pVersion, "n/a") != nullptr) {
        return;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t release = 0;
    parseversions(pVersion, &major, &minor, &release);
    // Any type containing "ROM", in capitals, is accepted. Another type is logged and its version
    // dropped, but the reading goes on.
    if (pImageType != nullptr && std::strstr(pImageType, "ROM") != nullptr) {
        pCurNinfo->uCurROMmaj = major;
        pCurNinfo->uCurROMmin = minor;
        pCurNinfo->uCurROMrel = release;
        pCurNinfo->flags |= nic_fw_known;
    } else {
        log_event(pevent_fout, tag_error,
                           "read_FW_cur_version: Error Wrong image type\n");
    }
}

// Sets the flash flag for the three actions that write firmware and builds the address whatever
// the action is. "downgrade" does not contain "upgrade", so it needs its own search.
void apply_report_action(nic_info& nic, const std::string& value) {
    if (value.find("upgrade") != std::string::npos || value.find("rewrite") != std::string::npos ||
        value.find("downgrade") != std::string::npos) {
        nic.flags |= nic_to_flash;
    }
    // Busnumber has to include the domain: "0000:3b", "00" and "0" give "0000:3b:00.0". With "3b"
    // alone the result is "3b:00.0", and a missing number leaves its place empty; is_pci_address
    // refuses both.
    bus_info = nic.busnumber.value_or("") + ":" + nic.devicenumber.value_or("") + "." +
               nic.funcnumber.value_or("");
    nic.pbus_info = bus_info;
}

bool is_pci_address(const text& address) {
    // "dddd:bb:ss.f"
    static constexpr char k_form[] = "xxxx:xx:xx.f";
    // sizeof counts the terminating null, so the length asked for is 13 - 1 = 12.
    if (!address || address->size() != sizeof k_form - 1) {
        return false;
    }
    for (size_t i = 0; i < address->size(); ++i) {
        const char c = (*address)[i];
        const char want = k_form[i];
        // In the form, x stands for a lower-case hex digit and f for a function number from 0 to
        // 7; other characters must match exactly. "0000:3B:00.0" fails at its capital B.
        const bool ok = want == 'x'   ? is_lower_hex(c)
                        : want == 'f' ? (c >= '0' && c <= '7')
                                      : c == want;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Reads the file twice, first to count the devices and then to fill records of that size. The
// globals are replaced after the count succeeds; if the second pass fails they stay partly filled,
// and the result 2 keeps run_report_upgrade from flashing them.
int32_t load_discovery_report(const std::string& path, int32_t& deviceCnt) {
    deviceCnt = 0;
    pass_result result = read_pass(
        path, [&](xmlTextReaderPtr reader) { read_num_device_elements(reader, &deviceCnt); });
    if (result != pass_result::done) {
        return report_pass_failure(result, path);
    }
    // Checked before the count is used to allocate records; a report with exactly the maximum
    // passes.
    if (deviceCnt > k_max_report_devices) {
        log_event(pevent_fout, tag_error,
                           fmt_text("read_discovery_report: %s holds %d devices, more than %d\n",
                                    path.c_str(), deviceCnt, k_max_report_devices));
        return 2;
    }

    // Both vectors get the same size and fresh entries, so one index serves for a device in either
    // and nothing remains from an earlier report.
    g_ninfo.assign(static_cast<size_t>(deviceCnt), nic_info{});
    firmware_id.assign(static_cast<size_t>(deviceCnt), std::string());
    report_reader_state state;
    result =
        read_pass(path, [&](xmlTextReaderPtr reader) { process_node(reader, g_ninfo, state); });
    if (result != pass_result::done) {
        return report_pass_failure(result, path);
    }
    return 0;
}

int32_t flash_report_devices(int32_t deviceCnt) {
    std::vector<XMLFW_INFO> matches;
    int32_t errors = 0;
    read_discovery = 1;
    nic_count = 0;
    const int32_t records = static_cast<int32_t>(g_ninfo.size());
    // nic_count advances in the loop header, so it stays equal to i also when a device is skipped
    // with continue.
    for (int32_t i = 0; i < deviceCnt && i < records; ++i, ++nic_count) {
        nic_info& nic = g_ninfo[static_cast<size_t>(i)];
        const std::string& card_type = firmware_id[static_cast<size_t>(i)];
        sub_dev_id_new = fmt_text("%04X", static_cast<unsigned>(nic.sub_dev_id));
        sub_ven_id_new = fmt_text("%04X", static_cast<unsigned>(nic.sub_ven_id));
        if (card_type.size() > k_firmware_id_max) {
            // No catalogue key can be that long: no match.
            ++errors;
            continue;
        }
        // Ids 0x1234, 0x10, 0xabcd and 0x1 with firmware id "X1" give the key
        // "1234-0010-ABCD-0001-X1".
        const std::string key =
            fmt_text("%04X-%04X-%04X-%04X-%s", static_cast<unsigned>(nic.ven_id),
                     static_cast<unsigned>(nic.dev_id), static_cast<unsigned>(nic.sub_ven_id),
                     static_cast<unsigned>(nic.sub_dev_id), card_type.c_str());

        // Refilled with blank entries for each lookup, so an entry found for the previous device
        // cannot be taken for this one's.
        matches.assign(static_cast<size_t>(k_max_fw_entries), XMLFW_INFO{});
        if (read_NIC_FW_xml_file(key.c_str(), matches) != 1) {
            ++errors;
            continue;
        }
        const XMLFW_INFO& first = matches[0];
        nic.pxmlFwImage[0] = first.pxmlFwImage;
        nic.pxmlFwImageIOPA2[0] = first.pxmlFwImage2;
        nic.pxmlFwImageIOPA3[0] = first.pxmlFwImage3;
        nic.pFwPath = first.pxmlFwImage;
        // The version the entry writes, which the read-back after the steps
        // must find (an entry without a rom value has version 0.0.0).
        uint32_t rom_major = 0;
        // The major number goes through a local because its field is an int32_t, while
        // parseversions writes through uint32_t pointers.
        parseversions(first.pxmlRom ? first.pxmlRom->c_str() : nullptr, &rom_major,
                      &nic.uFwROMmin[0], &nic.uFwROMrel[0]);
        nic.uFwROMmaj[0] = static_cast<int32_t>(rom_major);

        // The address becomes a path under sysfs handed to a flashing tool.
        if ((nic.flags & nic_to_flash) != 0 && !is_pci_address(nic.pbus_info)) {
            log_event(
                pevent_fout, tag_error,
                fmt_text("read_discovery_report: device %d has no valid PCI address (%s), "
                         "not flashed\n",
                         i + 1, loggable(nic.pbus_info.value_or("")).c_str()));
            ++errors;
            continue;
        }
        // Comes after the address check, since identity_mismatch reads the ids at that address. A
        // device not marked for flashing skips both checks and still goes to do_update_firmware.
        if ((nic.flags & nic_to_flash) != 0) {
            if (const std::optional<std::string> mismatch = identity_mismatch(nic)) {
                log_event(pevent_fout, tag_error,
                                   fmt_text("read_discovery_report: device %s %s, not flashed\n",
                                            nic.pbus_info->c_str(), mismatch->c_str()));
                ++errors;
                continue;
            }
        }
        do_update_firmware(static_cast<uint32_t>(i));
        // Failure is read from the shared flag word, not from a return value.
        if ((g_iFlag & run_failed) != 0) {
            ++errors;
        }
    }

    // One device without an error is enough for success: 2 errors among 3 devices give 0, 3 among
    // 3 give 2. A report without devices also gives 2, as 0 < 0 is false.
    if (errors < deviceCnt) {
        return 0;
    }
    log_event(pevent_fout, tag_error,
                       "read_discovery_report: Error at read_NIC_FW_xml_file\n");
    return 2;
}

int32_t run_report_upgrade(const std::string& path) {
    int32_t deviceCnt = 0;
    if (load_discovery_report(path, deviceCnt) != 0) {
        return 2;
    }
    return flash_report_devices(deviceCnt);
}

// Empties what loading and flashing left in the globals. In g_iFlag just the three run bits are
// cleared; the other bits keep their values.
void reset_report_globals() {
    g_ninfo.clear();
    firmware_id.clear();
    bus_info.clear();
    read_discovery = 0;
    nic_count = 0;
    sub_dev_id_new.clear();
    sub_ven_id_new.clear();
    g_iFlag &= ~(run_failed | run_flashed | run_notice_logged);
}

// The log is opened first because the failures further on are written to it. The exclusive lock is
// taken before the report is read, and a nonzero result from it is returned unchanged with no
// device touched.
int32_t read_discovery_report() {
    silent = 2;
    open_event_log();
    if (const int32_t busy = run_lock::acquire(run_lock::kind::exclusive); busy != 0) {
        return busy;
    }
    return run_report_upgrade(g_XMLDiscoveryReport);
}
