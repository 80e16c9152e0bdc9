// vorex -- the -u mode's reading of a discovery report: the report read once
// into memory, its two passes, and the records they fill.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "modes/report_upgrade.h"

namespace {

constexpr int k_node_element_start = XML_READER_TYPE_ELEMENT;
constexpr int k_node_element_end = XML_READER_TYPE_END_ELEMENT;
constexpr int k_node_document_type = XML_READER_TYPE_DOCUMENT_TYPE;
/// Largest report read: far beyond what -d writes for k_max_report_devices.
constexpr size_t k_report_size_max = 64 * 1024 * 1024;
constexpr size_t k_read_chunk = 64 * 1024;

enum class pass_result { done, open_failed, parse_failed };

/// libxml2 would print every parse error of a hand-edited report on standard
/// error; the event log line is this mode's report of it.
void ignore_reader_error(void*, xmlErrorPtr) {}

/// Runs one reading pass over the report's text, handing each node to step.
/// A report with a document type declaration is not read: the report format
/// has none, and entities declared there could make attribute values expand.
template <typename Step>
pass_result read_pass(const std::string& content, const std::string& path, Step step) {
    xmlTextReaderPtr reader = xmlReaderForMemory(content.data(), static_cast<int>(content.size()),
                                                 path.c_str(), nullptr, XML_PARSE_NONET);
    if (reader == nullptr) {
        // The file was read: what libxml2 cannot start on is no report.
        return pass_result::parse_failed;
    }
    xmlTextReaderSetStructuredErrorHandler(reader, ignore_reader_error, nullptr);
    int status;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) == k_node_document_type) {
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

/// Reads the whole report into content through one open descriptor: it
/// is read once, so a report that can be read only once (a named pipe, a
/// device) never makes the run wait, and both passes see the same text.
/// Returns 0, or 2 after the log line (and for a file that is not a regular
/// one, a line on standard error).
int32_t read_report_file(const std::string& path, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return report_pass_failure(pass_result::open_failed, path);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        const std::string why =
            fmt_text("the report %s is not a regular file; nothing was done", path.c_str());
        std::fprintf(stderr, "FWUPG_ERROR: %s\n", why.c_str());
        std::fflush(stderr);
        log_event(pevent_fout, tag_error, "read_discovery_report: " + why + "\n");
        return 2;
    }
    char buffer[k_read_chunk];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        if (content.size() + static_cast<size_t>(n) > k_report_size_max) {
            ::close(fd);
            content.clear();
            log_event(pevent_fout, tag_error,
                      fmt_text("read_discovery_report: %s is larger than %zu bytes, not read\n",
                               path.c_str(), k_report_size_max));
            return 2;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed) {
        content.clear();
        return report_pass_failure(pass_result::open_failed, path);
    }
    return 0;
}

std::string node_name(xmlTextReaderPtr reader) {
    const xmlChar* name = xmlTextReaderConstName(reader);
    return name != nullptr ? reinterpret_cast<const char*>(name) : "";
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/// The rule of one leaf element, applied with one attribute value.
void apply_leaf(const std::string& element, const std::string& value, nic_info& nic, size_t index,
                report_reader_state& state) {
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
        if (index < firmware_id.size()) {
            firmware_id[index] = value;
        }
    } else if (element == "version") {
        nic.poffered_version = value;
    } else if (element == "active_version") {
        read_FW_cur_version(&nic, state.fw_type.c_str(), value.c_str());
    } else if (element == "action") {
        apply_report_action(nic, value);
    }
}

}  // namespace

void read_num_device_elements(xmlTextReaderPtr reader, int32_t* deviceCnt) {
    if (xmlTextReaderNodeType(reader) == k_node_element_start && node_name(reader) == "device") {
        ++*deviceCnt;
    }
}

void process_node(xmlTextReaderPtr reader, std::vector<nic_info>& records,
                  report_reader_state& state) {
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
    if (type != k_node_element_start) {
        return;
    }

    const size_t index = static_cast<size_t>(state.device_index);
    nic_info* nic = state.in_device && index < records.size() ? &records[index] : nullptr;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        xmlChar* raw = xmlTextReaderValue(reader);
        const std::string value = raw != nullptr ? reinterpret_cast<const char*>(raw) : "";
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

void read_FW_cur_version(nic_info* pCurNinfo, const char* pImageType, const char* pVersion) {
    if (pCurNinfo == nullptr || pVersion == nullptr || std::strstr(pVersion, "n/a") != nullptr) {
        return;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t release = 0;
    parseversions(pVersion, &major, &minor, &release);
    if (pImageType != nullptr && std::strstr(pImageType, "ROM") != nullptr) {
        pCurNinfo->uCurROMmaj = major;
        pCurNinfo->uCurROMmin = minor;
        pCurNinfo->uCurROMrel = release;
        pCurNinfo->flags |= nic_fw_known;
    } else {
        log_event(pevent_fout, tag_error, "read_FW_cur_version: Error Wrong image type\n");
    }
}

void apply_report_action(nic_info& nic, const std::string& value) {
    if (value.find("upgrade") != std::string::npos || value.find("rewrite") != std::string::npos ||
        value.find("downgrade") != std::string::npos) {
        nic.flags |= nic_to_flash;
    }
    bus_info = nic.busnumber.value_or("") + ":" + nic.devicenumber.value_or("") + "." +
               nic.funcnumber.value_or("");
    nic.pbus_info = bus_info;
}

bool is_pci_address(const text& address) {
    // "dddd:bb:ss.f"
    static constexpr char k_form[] = "xxxx:xx:xx.f";
    if (!address || address->size() != sizeof k_form - 1) {
        return false;
    }
    for (size_t i = 0; i < address->size(); ++i) {
        const char c = (*address)[i];
        const char want = k_form[i];
        const bool ok = want == 'x'   ? is_lower_hex(c)
                        : want == 'f' ? (c >= '0' && c <= '7')
                                      : c == want;
        if (!ok) {
            return false;
        }
    }
    return true;
}

int32_t load_discovery_report(const std::string& path, int32_t& deviceCnt) {
    deviceCnt = 0;
    std::string content;
    if (read_report_file(path, content) != 0) {
        return 2;
    }
    pass_result result = read_pass(content, path, [&](xmlTextReaderPtr reader) {
        read_num_device_elements(reader, &deviceCnt);
    });
    if (result != pass_result::done) {
        return report_pass_failure(result, path);
    }
    if (deviceCnt > k_max_report_devices) {
        log_event(pevent_fout, tag_error,
                  fmt_text("read_discovery_report: %s holds %d devices, more than %d\n",
                           path.c_str(), deviceCnt, k_max_report_devices));
        return 2;
    }

    g_ninfo.assign(static_cast<size_t>(deviceCnt), nic_info{});
    firmware_id.assign(static_cast<size_t>(deviceCnt), std::string());
    report_reader_state state;
    result = read_pass(content, path,
                       [&](xmlTextReaderPtr reader) { process_node(reader, g_ninfo, state); });
    if (result != pass_result::done) {
        return report_pass_failure(result, path);
    }
    return 0;
}
