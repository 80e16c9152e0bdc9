// The simulated-server kit: the server's directory tree, its lspci and cp
// wrappers, the fake vendor tools with their journal, and the runner that
// starts the vorex binary against it.
#include "simserver/simserver.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace simserver {
namespace {

namespace fs = std::filesystem;

// Appended straight to root_, so the path begins with a slash and must not end with one;
// add_function adds its own slash before the address.
constexpr char k_devices_dir[] = "/sys/bus/pci/devices";
constexpr char k_pci_ids[] = "/usr/share/misc/pci.ids";
constexpr char k_default_version[] = "1.2.3";
constexpr int k_default_timeout_seconds = 60;

// Only these characters may appear in a simulation root: the program refuses
// any other.
bool is_safe_path(const std::string& path) {
    // The ranges are spelled out rather than asked of isalnum, so the answer does not depend on
    // the locale. One character outside them refuses the whole path, and an empty path is refused
    // by the final return.
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '/' || c == '+' ||
                        c == '-';
        if (!ok) {
            return false;
        }
    }
    return !path.empty();
}

// Failures here are recorded with ADD_FAILURE, which does not stop the test: the caller goes on,
// and the failure later makes the destructor keep the tree for inspection.
void write_file(const std::string& path, const std::string& content, fs::perms mode) {
    {
        // The inner block closes the stream before the mode is set, so the content is complete on
        // disk by the time a script becomes executable.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        // The flush pushes buffered bytes out, so this one check catches a file that could not be
        // opened as well as a write that failed.
        if (!out.flush()) {
            ADD_FAILURE() << "simserver: cannot write " << path;
            return;
        }
    }
    std::error_code ec;
    // Sets exactly this mode, whatever the process umask left on a new file or an earlier write
    // left on an old one.
    fs::permissions(path, mode, ec);
    if (ec) {
        ADD_FAILURE() << "simserver: cannot set the mode of " << path << ": " << ec.message();
    }
}

// Equals 0644; k_script_mode below adds the three execute bits and makes 0755. Snippets and
// default behaviours need no execute bit because the tools source them.
constexpr fs::perms k_file_mode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms k_script_mode =
    k_file_mode | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

void make_dirs(const std::string& path) {
    std::error_code ec;
    // A directory that exists already is no error, so callers may ask for the same path
    // repeatedly.
    fs::create_directories(path, ec);
    if (ec) {
        ADD_FAILURE() << "simserver: cannot create " << path << ": " << ec.message();
    }
}

// digits is a minimum width with zero padding: (0x8086, 4) gives "0x8086" and (0x020800, 6) gives
// "0x020800", each with a line end. A value that needs more digits is printed whole, not cut.
std::string hex_line(unsigned value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
    return text;
}

// The real lspci of this machine, found once.
const std::string& real_lspci() {
    // The static is initialised by the first call and kept for the life of the process. An empty
    // string stands for "none found", which callers test with empty().
    static const std::string path = [] {
        for (const char* candidate : {"/usr/bin/lspci", "/usr/sbin/lspci", "/sbin/lspci"}) {
            if (access(candidate, X_OK) == 0) {
                return std::string(candidate);
            }
        }
        return std::string();
    }();
    return path;
}

// Whether the real lspci knows the parameter that turns udev's hwdb off.
bool lspci_knows_hwdb_disable() {
    // Asks the program itself once, by searching its parameter help for the name. If there is no
    // lspci or the pipe cannot be opened, the answer is false and lspci_script leaves the option
    // out.
    static const bool known = [] {
        if (real_lspci().empty()) {
            return false;
        }
        const std::string command = real_lspci() + " -O help 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return false;
        }
        std::string output;
        char buffer[512];
        size_t n;
        // Reads until end of output before pclose, so lspci is not cut off while it is still
        // writing.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        pclose(pipe);
        return output.find("hwdb.disable") != std::string::npos;
    }();
    return known;
}

// With server_options::record_parents, the line of sh that a tool of the
// kit runs first: it appends "<tool> <command name of its parent>" to the
// parents file (a shell that started the tool is "sh" there, vorex "vorex").
// Empty otherwise.
std::string parent_record(const std::string& base, const std::string& tool, bool record) {
    if (!record) {
        return "";
    }
    // $PPID is expanded when the tool runs, not here. base stands between single quotes in the
    // script and so must not contain one; the constructor's is_safe_path check fails the test for
    // such a directory. The command substitution drops the line end of comm, and printf adds one
    // back.
    return "printf '%s %s\\n' '" + tool + "' \"$(cat /proc/$PPID/comm)\" >> '" + base +
           "/parents'\n";
}

// The fake tools journal first, then source the test's snippet and then
// their default behaviour, with the call's arguments intact. Arguments are
// only ever expanded inside double quotes and printed with printf '%s', so
// nothing in them is executed.
std::string tool_script(const std::string& base, const std::string& tool, bool record_parent) {
    // Both behaviour files are sourced, not started as programs, so they see the same "$@" and $$
    // and an `exit` in the test's snippet ends the tool before the default is reached.
    // simserver_probe is deliberately left set for them, while the loop's other variables are
    // unset. The journal line is written before either file runs, so a call that the snippet kills
    // is still recorded.
    return "#!/bin/sh\n"
           "# Fake " +
           tool +
           " of the simulated server: journals the call, then behaves\n"
           "# as the test arranged.\n" +
           parent_record(base, tool, record_parent) + "simserver_line='" + tool +
           "'\n"
           "simserver_probe=\n"
           "for simserver_arg in \"$@\"; do\n"
           "    simserver_line=\"$simserver_line [$simserver_arg]\"\n"
           "    [ \"$simserver_arg\" = -V ] && simserver_probe=yes\n"
           "done\n"
           "printf '%s\\n' \"$simserver_line\" >> '" +
           base +
           "/journal'\n"
           "unset simserver_line simserver_arg\n"
           ". '" +
           base + "/behaviour/" + tool + ".sh'\n" + ". '" + base + "/behaviour/" + tool +
           ".default.sh'\n";
}

// The adapter is the directory of the resource file that -d names; its
// version is behaviour/version/<address>, else the server's.
std::string default_hfi1_eprom_behaviour(const std::string& base) {
    // The single quote opened here stays open: each use below must close it. The per-adapter file
    // becomes '<base>/behaviour/version/'"$simserver_device", with the fixed part in single quotes
    // and the shell variable in double quotes.
    const std::string behaviour = "'" + base + "/behaviour";
    // For "-d /x/0000:81:00.0/resource0" the first cut removes "/resource0" and the second
    // everything up to the last slash, leaving 0000:81:00.0. A probe exits before the write
    // branch, so -V together with -o never changes a version. In the write branch "./nic_fw/a.bin"
    // is looked up as "a.bin", and the loop stops at the first matching line of the table, which
    // is why write_image_versions must put the test's own entries first.
    return "simserver_resource=\n"
           "simserver_image=\n"
           "simserver_prev=\n"
           "for simserver_arg in \"$@\"; do\n"
           "    case \"$simserver_prev\" in\n"
           "        -d) simserver_resource=$simserver_arg ;;\n"
           "        -o) simserver_image=$simserver_arg ;;\n"
           "    esac\n"
           "    simserver_prev=$simserver_arg\n"
           "done\n"
           "simserver_device=${simserver_resource%/resource0}\n"
           "simserver_device=${simserver_device##*/}\n"
           "if [ -n \"$simserver_probe\" ]; then\n"
           "    simserver_version=" +
           behaviour +
           "/hfi1_eprom.version'\n"
           "    if [ -n \"$simserver_resource\" ]; then\n"
           "        if [ ! -e \"$simserver_resource\" ]; then\n"
           "            echo \"hfi1_eprom (simulated): no such device $simserver_resource\" >&2\n"
           "            exit 1\n"
           "        fi\n"
           "        [ -f " +
           behaviour + "/version/'\"$simserver_device\" ] && simserver_version=" + behaviour +
           "/version/'\"$simserver_device\"\n"
           "    fi\n"
           "    printf 'loader file version: '\n"
           "    cat \"$simserver_version\"\n"
           "    printf '\\n'\n"
           "    exit 0\n"
           "fi\n"
           "# A first image written: the adapter runs that image's version.\n"
           "if [ -n \"$simserver_image\" ] && [ -n \"$simserver_device\" ]; then\n"
           "    simserver_name=${simserver_image#./nic_fw/}\n"
           "    while IFS='\t' read -r simserver_known simserver_written; do\n"
           "        if [ \"$simserver_known\" = \"$simserver_name\" ]; then\n"
           "            printf '%s' \"$simserver_written\" > " +
           behaviour +
           "/version/'\"$simserver_device\"\n"
           "            break\n"
           "        fi\n"
           "    done < " +
           behaviour +
           "/image-versions'\n"
           "fi\n"
           "exit 0\n";
}

constexpr char k_default_opatmmtool_behaviour[] = "exit 0\n";

std::string lspci_script(const std::string& base, const std::string& root, bool record_parent) {
    // The script still exists in this case but ends with 127, the status a shell gives for a
    // command it cannot find. The constructor reports the missing program as a test failure too.
    if (real_lspci().empty()) {
        return "#!/bin/sh\necho 'simserver: no lspci on this machine' >&2\nexit 127\n";
    }
    // exec replaces the shell, so the caller gets the exit status of the real lspci directly. The
    // parent line has to come before it, since no line after a successful exec runs.
    std::string script = "#!/bin/sh\n# lspci of the simulated server: the real one on its tree.\n" +
                         parent_record(base, "lspci", record_parent) + "exec '" + real_lspci() +
                         "' -A linux-sysfs -O 'sysfs.path=" + root + "/sys/bus/pci'";
    if (lspci_knows_hwdb_disable()) {
        script += " -O hwdb.disable=1";
    }
    // The caller's arguments go last and quoted, so each arrives as one word however it is
    // spelled.
    script += " -i '" + root + k_pci_ids + "' \"$@\"\n";
    return script;
}

std::string cp_script(const std::string& base, bool record_parent) {
    // The absolute path keeps this wrapper, itself named cp, from finding itself again through
    // PATH.
    return "#!/bin/sh\n" + parent_record(base, "cp", record_parent) + "exec /bin/cp \"$@\"\n";
}

std::optional<std::string> xml_attribute(xmlNodePtr node, const char* name) {
    // xmlGetProp hands out a copy that the caller must free, hence the xmlFree once the text is in
    // a std::string. A missing attribute gives nullopt, while one that is present but empty gives
    // an empty string and still counts as a value.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

/// Adds fwFile1 -> rom of node and the elements below it, in document order;
/// the first element that names an image counts.
void collect_images_and_roms(xmlNodePtr node, std::map<std::string, std::string>& versions) {
    // Siblings are walked by the loop and children by recursion, so the stack grows with the
    // nesting depth and not with the number of entries. A null node, such as the children of a
    // leaf, ends the walk at once.
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        const std::optional<std::string> image = xml_attribute(node, "fwFile1");
        const std::optional<std::string> rom = xml_attribute(node, "rom");
        if (image && rom) {
            // emplace does not replace an existing key, which is what makes the first element
            // count: two entries for a.bin with rom 1.0 and then 2.0 leave 1.0.
            versions.emplace(*image, *rom);
        }
        collect_images_and_roms(node->children, versions);
    }
}

/// fwFile1 -> rom of every element of a catalogue document that has both,
/// as libxml2 reads it (entities decoded; a damaged document as far as it
/// goes).
std::map<std::string, std::string> first_images_and_roms(const std::string& xml) {
    std::map<std::string, std::string> versions;
    // RECOVER keeps what could be read of a damaged document, NONET forbids fetching over the
    // network, and the last two flags keep the parser's messages off standard error.
    xmlDocPtr doc = xmlReadMemory(
        xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
        XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Text that yields no document at all gives an empty map, not a test failure, so a test may
    // write any content as its catalogue.
    if (doc != nullptr) {
        collect_images_and_roms(xmlDocGetRootElement(doc), versions);
        xmlFreeDoc(doc);
    }
    return versions;
}

bool is_fake_tool(const std::string& tool) {
    return tool == "hfi1_eprom" || tool == "opatmmtool";
}

}  // namespace

std::string read_file(const std::string& path) {
    // A missing file and an empty one look the same to the caller. parents() relies on this,
    // because its file does not exist until a recording tool has run.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

server::server() : server(server_options{}) {}

server::server(const server_options& options) : binary_(VOREX_BINARY) {
    const std::string work = VOREX_TEST_WORKDIR;
    make_dirs(work);
    std::string pattern = work + "/srv.XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, giving each server its own directory. On
    // failure base_ is still empty, and that is how the destructor knows there is nothing to
    // remove.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "simserver: mkdtemp in " << work << ": " << std::strerror(errno);
        return;
    }
    base_ = pattern;
    root_ = base_ + "/root";
    const std::string& name = options.package_name;
    // The package directory lies beside root, behaviour and journal in base_, so those names would
    // collide with the kit's own entries. A slash or a dot name would put it somewhere else, and a
    // NUL would end the path early in a system call.
    if (name.empty() || name == "." || name == ".." || name == "root" || name == "behaviour" ||
        name == "journal" || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        ADD_FAILURE() << "simserver: " << name << " cannot name the package directory";
        return;
    }
    package_ = base_ + "/" + name;
    // Checked after the fact and without returning: the test is marked failed, but the tree is
    // still built.
    if (!is_safe_path(base_)) {
        ADD_FAILURE() << "simserver: the work directory " << base_
                      << " has characters the program refuses in a root";
    }
    if (real_lspci().empty()) {
        ADD_FAILURE() << "simserver: no lspci found (install pciutils)";
    }

    for (const char* dir : {k_devices_dir, "/sys/bus/pci/drivers", "/sbin", "/usr/bin",
                            "/usr/lib64", "/usr/lib", "/tmp", "/usr/share/misc"}) {
        make_dirs(root_ + dir);
    }
    const bool record = options.record_parents;
    write_file(root_ + "/sbin/lspci", lspci_script(base_, root_, record), k_script_mode);
    write_file(root_ + "/usr/bin/cp", cp_script(base_, record), k_script_mode);

    make_dirs(package_ + "/nic_fw");
    // Must exist before write_catalogue below, which ends by writing behaviour/image-versions.
    make_dirs(base_ + "/behaviour");
    write_file(base_ + "/journal", "", k_file_mode);
    write_file(package_ + "/nic_fw/libpsm2.so.2", "libpsm2.so.2 stand-in\n", k_file_mode);
    write_file(package_ + "/nic_fw/libpsm2.so.2.2", "libpsm2.so.2.2 stand-in\n", k_file_mode);
    write_catalogue("<?xml version=\"1.0\"?><NICFWData/>");
    for (const char* tool : {"hfi1_eprom", "opatmmtool"}) {
        write_file(package_ + "/nic_fw/" + tool, tool_script(base_, tool, record), k_script_mode);
    }
    make_dirs(base_ + "/behaviour/version");
    write_file(base_ + "/behaviour/hfi1_eprom.default.sh", default_hfi1_eprom_behaviour(base_),
               k_file_mode);
    write_file(base_ + "/behaviour/opatmmtool.default.sh", k_default_opatmmtool_behaviour,
               k_file_mode);
    // The empty snippets are needed: a non-interactive POSIX shell ends when the file given to `.`
    // cannot be read, so without them the tools would never reach their default behaviour.
    for (const char* tool : {"hfi1_eprom", "opatmmtool"}) {
        write_file(base_ + "/behaviour/" + tool + ".sh", "", k_file_mode);
    }
    write_image_versions();
    // Also writes the hfi1_eprom.version file that a probe falls back to when the adapter has no
    // version of its own.
    set_running_version(k_default_version);
}

server::~server() {
    if (base_.empty()) {
        return;
    }
    // HasFailure covers the whole current test, so a failed assertion outside the kit also keeps
    // the directories.
    if (::testing::Test::HasFailure()) {
        std::cerr << "simserver: kept the simulated server in " << base_ << "\n";
        return;
    }
    std::error_code ec;
    // An error while removing is dropped on purpose of the error_code overload: it neither throws
    // from the destructor nor fails the test.
    fs::remove_all(base_, ec);
}

const std::string& server::root() const {
    return root_;
}
const std::string& server::package_dir() const {
    return package_;
}

// Adding an address a second time rewrites its files and replaces its entry in hfi_entries_.
void server::add_function(const pci_function& function) {
    const std::string dir = root_ + k_devices_dir + "/" + function.address;
    make_dirs(dir);
    write_file(dir + "/vendor", hex_line(function.vendor, 4), k_file_mode);
    write_file(dir + "/device", hex_line(function.device, 4), k_file_mode);
    write_file(dir + "/class", hex_line(function.class_code, 6), k_file_mode);
    write_file(dir + "/subsystem_vendor", hex_line(function.subsystem_vendor, 4), k_file_mode);
    write_file(dir + "/subsystem_device", hex_line(function.subsystem_device, 4), k_file_mode);
    // Configuration space as lspci reads it: the ids little-endian in bytes
    // 0-3, the class (prog-if, subclass, base) in bytes 9-11, the rest zero.
    std::string config(256, '\0');
    // Low byte first: vendor 0x8086 and device 0x24f0 become the bytes 86 80 f0 24.
    config[0] = static_cast<char>(function.vendor & 0xff);
    config[1] = static_cast<char>((function.vendor >> 8) & 0xff);
    config[2] = static_cast<char>(function.device & 0xff);
    config[3] = static_cast<char>((function.device >> 8) & 0xff);
    // Class 0x020800 is split into 00 (prog-if) in byte 9, 08 (subclass) in byte 10 and 02 (base)
    // in byte 11.
    config[9] = static_cast<char>(function.class_code & 0xff);
    config[10] = static_cast<char>((function.class_code >> 8) & 0xff);
    config[11] = static_cast<char>((function.class_code >> 16) & 0xff);
    write_file(dir + "/config", config, k_file_mode);
    write_file(dir + "/resource", "", k_file_mode);
    write_file(dir + "/irq", "0\n", k_file_mode);
    // The default hfi1_eprom probe tests that this file exists, so removing it with
    // set_function_file makes the probe exit 1.
    write_file(dir + "/resource0", "", k_file_mode);
    // The shift drops the prog-if byte: 0x020800 becomes 0x0208, so every prog-if of that class
    // qualifies.
    hfi_entries_[function.address] = {
        function.vendor == 0x8086 && (function.class_code >> 8) == 0x0208, function.hfi_unit};
    // All entries are made again, because a new function with a lower address moves the in-order
    // units of those after it.
    write_hfi_units();
}

void server::set_hfi_unit(const std::string& address, int hfi_unit) {
    const auto it = hfi_entries_.find(address);
    if (it == hfi_entries_.end()) {
        ADD_FAILURE() << "simserver: no function " << address << " (call add_function first)";
        return;
    }
    it->second.unit = hfi_unit;
    write_hfi_units();
}

void server::write_hfi_units() const {
    // The map's order is the address order: every address has one layout.
    int next_in_order = 0;
    for (const auto& [address, entry] : hfi_entries_) {
        const std::string dir = root_ + k_devices_dir + "/" + address + "/infiniband";
        std::error_code ec;
        // The old entry goes first, so a function that changes its unit or loses it keeps no stale
        // hfi1_N directory.
        fs::remove_all(dir, ec);
        if (!entry.rarud || entry.unit == k_no_hfi_unit) {
            continue;
        }
        // The counter advances only for in-order functions; an explicit unit does not reserve its
        // number. Three functions set to in order, 5 and in order get units 0, 5 and 1.
        const int unit = entry.unit == k_hfi_unit_in_order ? next_in_order++ : entry.unit;
        make_dirs(dir + "/hfi1_" + std::to_string(unit));
    }
}

void server::set_function_file(const std::string& address, const std::string& file,
                               const std::optional<std::string>& content) {
    // Touches the one file only: overwriting vendor or class changes neither the config bytes nor
    // the infiniband entry, which follow what add_function was given.
    const std::string dir = root_ + k_devices_dir + "/" + address;
    if (!fs::is_directory(dir)) {
        ADD_FAILURE() << "simserver: no function " << address << " (call add_function first)";
        return;
    }
    if (content) {
        write_file(dir + "/" + file, *content, k_file_mode);
    } else {
        std::error_code ec;
        fs::remove(dir + "/" + file, ec);
    }
}

void server::write_pci_ids(const std::string& content) {
    write_file(root_ + k_pci_ids, content, k_file_mode);
}

std::string server::default_pci_ids() {
    return "#\n"
           "#\tList of PCI ID's of the simulated server\n"
           "#\n"
           "# Vendors, devices and subsystems.\n"
           "8086  Rarud Corporation\n"
           "\t24f0  Rede-Rezu Host Fabric Adapter\n"
           "15b3  Other Vendor\n"
           "\t1017  Other Network Controller\n";
}

void server::write_catalogue(const std::optional<std::string>& xml) {
    const std::string path = package_ + "/nic_fw/NICFWData.xml";
    // Cleared before the new text is read, so versions of an earlier catalogue do not survive its
    // removal or replacement. The versions set by set_image_version are kept apart and stay.
    catalogue_image_versions_.clear();
    if (xml) {
        write_file(path, *xml, k_file_mode);
        catalogue_image_versions_ = first_images_and_roms(*xml);
    } else {
        std::error_code ec;
        fs::remove(path, ec);
    }
    write_image_versions();
}

void server::set_image_version(const std::string& name, const std::string& version) {
    image_versions_[name] = version;
    write_image_versions();
}

void server::write_image_versions() const {
    // The test's own first: the fake takes the first line that names the image.
    std::string table;
    for (const auto* versions : {&image_versions_, &catalogue_image_versions_}) {
        for (const auto& [name, version] : *versions) {
            // A tab ends the name and a line end ends the entry, so pairs that would break the
            // table are left out. A tab inside a version is allowed, since the shell's read gives
            // the rest of the line to its last variable.
            if (name.find_first_of("\t\n") == std::string::npos &&
                version.find('\n') == std::string::npos) {
                table += name + "\t" + version + "\n";
            }
        }
    }
    write_file(base_ + "/behaviour/image-versions", table, k_file_mode);
}

void server::write_image(const std::string& name) {
    write_package_file("nic_fw/" + name, "image " + name + "\n");
}

void server::write_package_file(const std::string& relative_path, const std::string& content) {
    // relative_path must really be relative: the / operator of fs::path drops the left side when
    // the right side is absolute. Missing directories in between are created.
    const fs::path path = fs::path(package_) / relative_path;
    make_dirs(path.parent_path().string());
    write_file(path.string(), content, k_file_mode);
}

std::string server::read_package_file(const std::string& relative_path) const {
    return read_file(package_ + "/" + relative_path);
}

bool server::package_file_exists(const std::string& relative_path) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symbolic link counts as existing. A path
    // that cannot be examined counts as absent.
    return fs::exists(fs::symlink_status(package_ + "/" + relative_path, ec));
}

void server::set_tool_script(const std::string& tool, const std::string& sh_snippet) {
    if (!is_fake_tool(tool)) {
        ADD_FAILURE() << "simserver: no fake tool named " << tool;
        return;
    }
    // Replaces the previous snippet; an empty one brings back the plain default behaviour.
    write_file(base_ + "/behaviour/" + tool + ".sh", sh_snippet, k_file_mode);
}

void server::set_running_version(const std::string& version_line_tail) {
    write_file(base_ + "/behaviour/hfi1_eprom.version", version_line_tail, k_file_mode);
    std::error_code ec;
    // Discards the versions of single adapters, so a test that wants both must set the common
    // version first and the adapters' versions after it.
    fs::remove_all(base_ + "/behaviour/version", ec);
    make_dirs(base_ + "/behaviour/version");
}

void server::set_running_version(const std::string& address, const std::string& version_line_tail) {
    // address must be spelled like the function's directory, because the fake looks the file up by
    // the name it cuts from -d.
    write_file(base_ + "/behaviour/version/" + address, version_line_tail, k_file_mode);
}

void server::remove_tool(const std::string& tool) {
    std::vector<std::string> paths;
    if (is_fake_tool(tool)) {
        paths = {package_ + "/nic_fw/" + tool};
    } else if (tool == "lspci") {
        // The program falls back to these when sbin/lspci is missing.
        paths = {root_ + "/sbin/lspci", root_ + "/usr/sbin/lspci", root_ + "/usr/bin/lspci"};
    } else if (tool == "cp") {
        paths = {root_ + "/usr/bin/cp"};
    } else {
        ADD_FAILURE() << "simserver: no tool named " << tool;
        return;
    }
    for (const std::string& path : paths) {
        std::error_code ec;
        // Removing a path that is not there is no error, so all three lspci places can be tried
        // wherever move_lspci has put it.
        fs::remove(path, ec);
        if (ec) {
            ADD_FAILURE() << "simserver: cannot remove " << path << ": " << ec.message();
        }
    }
}

void server::move_lspci(const std::string& relative_dir) {
    const std::string from = root_ + "/sbin/lspci";
    const std::string dir = root_ + "/" + relative_dir;
    make_dirs(dir);
    std::error_code ec;
    // The moved script keeps working because the paths inside it are absolute. A second move fails
    // the test, since the source is always sbin/lspci.
    fs::rename(from, dir + "/lspci", ec);
    if (ec) {
        ADD_FAILURE() << "simserver: cannot move " << from << " to " << dir << ": " << ec.message();
    }
}

std::string server::journal() const {
    return read_file(base_ + "/journal");
}

std::vector<std::string> server::journal_lines(const std::string& tool) const {
    std::vector<std::string> lines;
    std::istringstream in(journal());
    std::string line;
    while (std::getline(in, line)) {
        // Matches the bare name of a call without arguments, or the name followed by a blank, so a
        // tool whose name merely begins with this one is not taken.
        if (line == tool || line.rfind(tool + " ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> server::parents() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(base_ + "/parents"));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> server::tmp_files() const {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error_code overload a missing directory gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(root_ + "/tmp", ec)) {
        files.push_back(entry.path().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare the list directly.
    std::sort(files.begin(), files.end());
    return files;
}

void server::set_binary_for_testing(const std::string& path) {
    binary_ = path;
}

run_result server::run(const std::vector<std::string>& args, const run_input& input,
                       int timeout_seconds) const {
    return run_binary(root_, args, input, timeout_seconds);
}

run_result server::run_with_sysroot(const std::string& sysroot_value,
                                    const std::vector<std::string>& args,
                                    const run_input& input) const {
    if (sysroot_value.empty()) {
        ADD_FAILURE() << "simserver: refusing to run the binary without a simulation root";
        // The result returned here has the default status -1, which marks that no run took place.
        return {};
    }
    return run_binary(sysroot_value, args, input, k_default_timeout_seconds);
}

}  // namespace simserver
