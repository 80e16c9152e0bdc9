// vorex -- shared types, run-state bits and globals of the firmware updater.
//
// Every stage of a run meets through this header: the start-up, the
// inventory, the modes and the flashing share the adapter record nic_info,
// the catalogue entry XMLFW_INFO, the bits of g_iFlag and the inventory
// globals, and call each other's entry points declared here. The globals are
// defined once, in globals.cpp; docs/ARCHITECTURE.md shows where each
// function lives.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

/// A text held in a record: an owned copy, or absent (never set).
using text = std::optional<std::string>;

// ---------------------------------------------------------------------------
// Bits of g_iFlag. Option bits are written only by the option parse; the
// run-state bits only by the upgrade decision and the flashing sequence.
inline constexpr int32_t opt_show_current = 0x1;  ///< -c: installed-firmware display
inline constexpr int32_t opt_silent = 0x2;        ///< -s: silent upgrade (quiet)
inline constexpr int32_t opt_force = 0x4;         ///< -f/-F: with -s, flash when nothing is newer
inline constexpr int32_t opt_p = 0x8;             ///< -p: takes part only in the checks
inline constexpr int32_t opt_assume_yes = 0x10;   ///< -y: answer every prompt with yes
inline constexpr int32_t opt_discovery = 0x20;    ///< -d: discovery report (quiet)
inline constexpr int32_t opt_use_report = 0x40;   ///< -u: report-driven upgrade (quiet)
inline constexpr int32_t run_cancelled = 0x100;   ///< operator quit, or input ended, at a prompt
inline constexpr int32_t run_failed = 0x200;      ///< a flashing step failed
inline constexpr int32_t run_flashed = 0x400;     ///< a flashing step succeeded
inline constexpr int32_t run_no_more_prompts = 0x800;  ///< reply c: later adapters skip the decision
inline constexpr int32_t run_notice_logged = 0x1000;   ///< the "several minutes" notice is logged

/// The modes in which print_message writes nothing.
inline constexpr int32_t k_quiet_modes = opt_silent | opt_discovery | opt_use_report;

// Bits of nic_info::flags.
inline constexpr int32_t nic_fw_known = 0x1;  ///< Rarud adapter with running version and card type
inline constexpr int32_t nic_to_flash = 0x2;  ///< the adapter is to be flashed

// Answer codes of the prompt nfwu_yesno.
inline constexpr int32_t answer_yes = 0;
inline constexpr int32_t answer_no = 1;
inline constexpr int32_t answer_quit = 2;
inline constexpr int32_t answer_c = 3;

// ---------------------------------------------------------------------------
// Capacities.
inline constexpr int k_max_fw_entries = 100;   ///< catalogue entries per adapter
inline constexpr int k_max_interfaces = 100;   ///< fabric-class PCI functions per run
inline constexpr int k_max_report_devices = 100;  ///< devices a report may hold
inline constexpr size_t k_name_slot_chars = 49;   ///< address and vendor-name texts
inline constexpr size_t k_version_text_chars = 49;  ///< kept version characters of the probe
inline constexpr size_t k_report_path_max = 4095;   ///< longest accepted report path
inline constexpr size_t k_firmware_id_max = 499;    ///< longest firmware_id that can match

/// The adapter record: one per enumerated fabric-class function (or per
/// report device in the report-driven mode). Created value-initialised: all
/// texts absent, all numbers 0.
struct nic_info {
    text pinterfacename;  ///< PCI address "%04x:%02x:%02x.%d" (report: device_id)
    text pdrivername;     ///< never given a value
    text pdriver_ver;     ///< never given a value
    text pfirmware_ver;   ///< running version text from the version probe
    text pbus_info;       ///< PCI address again; names the adapter and its sysfs directory
    int32_t ven_id = 0;
    int32_t dev_id = 0;
    int32_t sub_ven_id = 0;
    int32_t sub_dev_id = 0;
    text busnumber;     ///< report-driven mode only
    text devicenumber;  ///< report-driven mode only
    text funcnumber;    ///< report-driven mode only
    text pcurrent_mac;  ///< MAC text: from the report, or compacted by the flashing step
    uint32_t uCurROMmaj = 0;
    uint32_t uCurROMmin = 0;
    uint32_t uCurROMrel = 0;
    std::array<int32_t, k_max_fw_entries> uFwROMmaj{};  ///< signed in the record; compared unsigned
    std::array<uint32_t, k_max_fw_entries> uFwROMmin{};
    std::array<uint32_t, k_max_fw_entries> uFwROMrel{};
    /// Whether entry k has a rom value: one without counts as 0.0.0, but
    /// what it writes could not be read back against anything.
    std::array<bool, k_max_fw_entries> fw_rom_known{};
    std::array<text, k_max_fw_entries> pxmlName;     ///< entry k's name
    std::array<text, k_max_fw_entries> pxmlFwImage;  ///< entry k's fwFile1
    /// Entry k's fwFile2 and fwFile3: each entry keeps its own, so that one
    /// flashing writes the three files of one entry.
    std::array<text, k_max_fw_entries> pxmlFwImageIOPA2;
    std::array<text, k_max_fw_entries> pxmlFwImageIOPA3;
    text pFwPath;           ///< copy of an image name; nothing reads it
    text pPort;             ///< slot text, report-driven mode only
    text poffered_version;  ///< report-driven mode only: the version its report offers
    int32_t flags = 0;      ///< nic_fw_known, nic_to_flash
    int32_t fw_count = 0;   ///< matched catalogue entries, 0 to 100
    text dev_type;          ///< card type: four lower-case hex characters
};

/// One matching catalogue entry.
struct XMLFW_INFO {
    text pxmlName;
    text pxmlVenId;
    text pxmlDevId;
    text pxmlSubVenId;  ///< the adapter's own sub_ven_id_new, not the file's
    text pxmlSubDevId;  ///< the adapter's own sub_dev_id_new, not the file's
    text pxmlRom;
    text pxmlFwImage;
    text pxmlFwImage2;
    text pxmlFwImage3;
    text pxmlPSID;  ///< DEVICE_TYPE
};

// ---------------------------------------------------------------------------
// Fixed names.
inline constexpr char g_FwDir[] = "./nic_fw/";                       ///< firmware directory
inline constexpr char g_XMLFwFile[] = "nic_fw/NICFWData.xml";        ///< the catalogue
inline constexpr char g_XMLNicName[] = "name";
inline constexpr char g_XMLVenId[] = "venid";
inline constexpr char g_XMLDevId[] = "devid";
inline constexpr char g_XMLSubVenId[] = "subvenid";
inline constexpr char g_XMLSubDevId[] = "subdevid";
inline constexpr char g_XMLPSID[] = "DEVICE_TYPE";
inline constexpr char g_XMLrom[] = "rom";
inline constexpr char g_XMLFwImage1[] = "fwFile1";
inline constexpr char g_XMLFwImage2[] = "fwFile2";
inline constexpr char g_XMLFwImage3[] = "fwFile3";
inline constexpr char g_XMLDiscoveryReportDefault[] = "nicdiscovery.xml";
inline constexpr char k_event_log_name[] = "rarud_OPA.log";

// The three severity tags of the event log, 11 characters each.
inline constexpr char tag_info[] = "[INFO]     ";
inline constexpr char tag_warning[] = "[WARNING]  ";
inline constexpr char tag_error[] = "[ERROR]    ";

// ---------------------------------------------------------------------------
// Globals of the run (defined in globals.cpp).
extern int32_t g_iFlag;  ///< option and run-state bits, 0 at start
extern int32_t silent;   ///< 2 after -s or in the report-driven mode; nothing depends on it
extern std::string g_XMLDiscoveryReport;  ///< report path, set by the argument screen

extern FILE* pevent_fout;              ///< the event log stream, null until opened
extern uint32_t log_event_switch;  ///< event log switch, 1 at start

extern std::vector<nic_info> g_ninfo;  ///< the inventory
extern int32_t g_nNics;                ///< records the enumeration produced
extern int32_t g_nFabricPorts;       ///< enumerated functions that are Rarud ones
extern int32_t nic_count;              ///< record whose fw_count the catalogue reader counts
extern std::vector<int32_t> fw_number;  ///< per adapter, the catalogue entry chosen to flash
extern std::string sub_dev_id_new;      ///< "%04X" of the current adapter's sub_dev_id
extern std::string sub_ven_id_new;      ///< "%04X" of the current adapter's sub_ven_id
inline constexpr int32_t class_code[1] = {0x0208};  ///< accepted PCI classes (fabric)

extern std::vector<std::string> ver_buf;  ///< sorted version list of the adapter judged last
extern int32_t fw_invalid;                ///< one-shot marker: skip this adapter's flashing
extern int32_t fw_invalid_count;          ///< adapters skipped that way in this run

extern int32_t read_discovery;             ///< 1 in the report-driven run
extern std::vector<std::string> firmware_id;  ///< per report device, its firmware_id value
extern std::string bus_info;               ///< PCI address composed from a report's bus parts

// ---------------------------------------------------------------------------
// Console output and event log (console_log.cpp).

/// printf-style formatting into an owned string; never cut.
std::string fmt_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes msg to standard output unchanged, or nothing in a quiet mode.
void print_message(const char* msg);
void print_message(const std::string& msg);

/// Writes one line "%s [%s] %s\n" (tag, ctime, text) and flushes the stream.
void log_event(FILE* pevent_file, const char* pevent_tag, const char* pextra_text);
void log_event(FILE* pevent_file, const char* pevent_tag, const std::string& pextra_text);
void event_logging_on();
void event_logging_off();

/// Opens rarud_OPA.log for appending into pevent_fout; ends the process
/// with status 1 when it cannot.
void open_event_log();

// ---------------------------------------------------------------------------
// Version strings and ordering (versions.cpp).
int parseversions(const char* version, uint32_t* major, uint32_t* minor, uint32_t* release);
uint32_t hexadecimalToDecimal(const char* hexValue);
int32_t axtoi(const char* hexStg);
/// The value of one hexadecimal digit of either case; -1 for another character.
int hex_digit_value(char c);
/// The "%d.%d.%d" text of a version.
std::string version_text(uint32_t major, uint32_t minor, uint32_t release);
/// The version sort key: "%d%d%d" padded with zeros, cut to ten digits, read as atol.
int64_t version_sort_key(uint32_t major, uint32_t minor, uint32_t release);
/// Fills list with the version texts of adapter uIdx's catalogue images,
/// sorted ascending by sort key (list is resized to fw_count rows).
void build_fw_version_list(uint32_t uIdx, std::vector<std::string>& list);
/// Selection sort of the first g_ninfo[uIdx].fw_count rows and keys.
void sort_fw(int uIdx, std::vector<std::string>& ver_buf, std::vector<int64_t>& fw_sorted);
bool is_newer_fw(uint32_t cand_maj, uint32_t cand_min, uint32_t cand_rel, uint32_t ref_maj,
                 uint32_t ref_min, uint32_t ref_rel);
bool is_same_fw(uint32_t cand_maj, uint32_t cand_min, uint32_t cand_rel, uint32_t ref_maj,
                uint32_t ref_min, uint32_t ref_rel);

// ---------------------------------------------------------------------------
// Start-up and command line (startup/command_line.cpp, startup/vorex_main.cpp).

/// Results of the argument screen.
inline constexpr int k_screen_go_on = 0;
inline constexpr int k_screen_reject = 2;
inline constexpr int k_screen_special_form = 256;

/// Everything main does, after the simulation root was read.
int vorex_main(int argc, char** pargv);
/// The library copies and the trial run of opatmmtool; a run that may
/// flash also readies the images' checksum meanwhile.
void run_startup_commands(bool may_flash);
int verify_cmd_line_options(int argc, char** pargv);
/// The option bits of an accepted command line, found as the screen, the
/// parse and the checks will find them, but on a copy of the arguments,
/// leaving the report path as it was (getopt's optind is 0 again), and
/// without a word on any channel; nullopt for -h, the three-argument form and every
/// command line that they reject.
std::optional<int32_t> accepted_option_bits(int argc, char** pargv);
/// Parses the options into g_iFlag. Returns -1 to go on, else the exit status.
int parse_cmd_line_options(int argc, char** pargv);
void print_banner();
/// Returns 0 when the option set is accepted, else prints the usage text and returns 1.
int check_option_combinations();
int dispatch_mode();
void usage();

// ---------------------------------------------------------------------------
// Firmware catalogue (inventory/catalogue_*.cpp) and inventory builder
// (inventory/inventory.cpp).

/// Collects into pXmlFwInfo (capacity: its size, normally 100) every
/// catalogue entry whose key equals pciIdString; counts g_ninfo[nic_count].fw_count.
/// Returns 1 when at least one matched, else 0. Ends the process with status 1
/// when the catalogue cannot be opened.
int read_NIC_FW_xml_file(const char* pciIdString, std::vector<XMLFW_INFO>& pXmlFwInfo);
/// The adapter key "%04X-%04X-%04X-%04X-%s" that read_NIC_FW_xml_file
/// matches: vendor, device, subsystem vendor and subsystem device id, then
/// the card type. Sets sub_ven_id_new and sub_dev_id_new ("%04X") to the
/// adapter's subsystem ids, which the lookup compares and copies.
std::string adapter_key(int32_t ven_id, int32_t dev_id, int32_t sub_ven_id, int32_t sub_dev_id,
                        const std::string& card_type);
/// Builds the inventory. 0: some Rarud adapter complete; 1: no Rarud
/// function; 2: Rarud functions, none complete.
int32_t build_NIC_list();

// ---------------------------------------------------------------------------
// Upgrade (modes/upgrade_decision.cpp, flashing/sequence.cpp, modes/upgrade_run.cpp).
int32_t select_firmware(uint32_t uNicIdx);
int32_t is_FW_needed(uint32_t uNicIdx);
void fw_version_message(std::string& buffer);
int32_t nfwu_yesno(const char* prompt, int32_t def_ans, const char* yorn);
int32_t do_update_firmware(uint32_t uNicIdx);
/// The twelve hex digits of an xx:xx:xx:xx:xx:xx text; overwritten by each call.
const std::string& format_mac(const char* pStrTok);
int32_t fwupg();

// ---------------------------------------------------------------------------
// Reports (modes/show_current.cpp, modes/discovery_report.cpp, modes/report_run.cpp).
int32_t show_current();
int32_t discover_HW();
int32_t read_discovery_report();
