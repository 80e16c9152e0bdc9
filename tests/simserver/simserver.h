// The simulated-server kit: builds a server in a temporary directory (sysfs
// tree of chosen PCI functions, an lspci that runs the real one on that tree,
// cp, library and tmp directories, an optional pci.ids) and a package
// directory (nic_fw/ with a catalogue, image files and fake vendor tools that
// journal every call), and runs the vorex binary against it.
//
// <root>/sbin/lspci runs the real lspci with "-A linux-sysfs -O
// sysfs.path=<root>/sys/bus/pci -O hwdb.disable=1 -i
// <root>/usr/share/misc/pci.ids" before the caller's arguments, so neither
// this machine's devices nor its ID database are seen. With -v the real lspci
// may print a libkmod warning on standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simserver {

/// pci_function::hfi_unit of a Rarud function numbered by the kit: the
/// server's Rarud functions with this value get units 0, 1, ... in address
/// order, as the hfi1 driver numbers the adapters it is bound to.
inline constexpr int k_hfi_unit_in_order = -1;
/// pci_function::hfi_unit of a function without an infiniband entry (the
/// driver is not bound to it).
inline constexpr int k_no_hfi_unit = -2;

/// One PCI function of the simulated server.
struct pci_function {
    std::string address;  ///< "0000:81:00.0"
    unsigned vendor = 0x8086;
    unsigned device = 0x24f0;
    unsigned class_code = 0x020800;  ///< sysfs "class": base, subclass, prog-if
    unsigned subsystem_vendor = 0x8086;
    unsigned subsystem_device = 0xe8a5;
    /// The N of infiniband/hfi1_N in the function's directory: a unit of
    /// 0 or more, k_hfi_unit_in_order, or k_no_hfi_unit. Only Rarud
    /// functions (vendor 8086, fabric class 0208) get an entry.
    int hfi_unit = k_hfi_unit_in_order;
};

/// What a run of the binary left behind.
struct run_result {
    int status = -1;      ///< exit status; 128 + signal when killed
    std::string out;      ///< standard output
    std::string err;      ///< standard error
    std::string log;      ///< rarud_OPA.log of the package directory after the run (whole
                          ///< file; empty when it is not a regular file)
    std::string journal;  ///< calls of the fake tools during this run only, one line each
};

/// How standard input of a run is given, and what the run's environment adds.
struct run_input {
    std::string text{};   ///< fed to standard input, then end of input
    bool closed = false;  ///< standard input closed instead (no descriptor 0)
    /// "NAME=value" entries added to the run's environment; one whose name
    /// the kit sets already (DBUS_SYSTEM_BUS_ADDRESS, say) replaces it.
    std::vector<std::string> environment{};
    /// Standard output (and with stderr_reader_gone standard error) is a
    /// pipe whose reading end is closed before the binary starts, as for
    /// `vorex -s | head -1` once head has ended: every write to it fails.
    /// run_result::out (err) is then empty.
    bool stdout_reader_gone = false;
    bool stderr_reader_gone = false;
};

/// How a server is built, where a test needs other than the default.
struct server_options {
    /// The name of the package directory (the working directory of a run)
    /// inside the server's directory; any name a directory can have: blanks,
    /// quotes and shell metacharacters stay as they are.
    std::string package_name = "pkg";
    /// Every tool of the kit (hfi1_eprom, opatmmtool, the lspci and cp
    /// wrappers) first notes the command name of its parent process, see
    /// server::parents().
    bool record_parents = false;
};

class server;

/// A run of the binary started in the background (server::start): the test
/// can signal it while it runs, start other runs beside it, then collect it.
class background_run {
  public:
    background_run() = default;
    /// Kills the run's process group and reaps it when it was not collected.
    ~background_run();
    background_run(background_run&& other) noexcept;
    background_run& operator=(background_run&& other) noexcept;
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;

    /// The vorex process; it leads its own process group. 0 when not started.
    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    /// Sends sig to the vorex process alone.
    void signal(int sig) const;
    /// Sends sig to the whole process group, as a terminal does for Ctrl-C.
    void signal_group(int sig) const;
    /// Waits for the end (killing the process group after timeout_seconds),
    /// then returns what server::run returns. Call once.
    run_result wait(int timeout_seconds = 60);

  private:
    friend class server;
    pid_t pid_ = 0;
    std::string out_path_, err_path_, log_path_, journal_path_;
    std::uintmax_t journal_before_ = 0;
};

/// Waits until path exists (checked every few milliseconds); false when it
/// has not appeared after timeout_seconds.
bool wait_for_path(const std::string& path, int timeout_seconds = 30);

class server {
  public:
    /// Creates the directories under the test work directory. The default
    /// server has no PCI function, no pci.ids, an empty catalogue document,
    /// fake tools with default behaviour (below) and the libpsm2 files.
    server();
    explicit server(const server_options& options);
    /// Removes the directories unless the current test has failed (then it
    /// prints where they are kept).
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    const std::string& root() const;         ///< the simulation root (VOREX_SYSROOT)
    const std::string& package_dir() const;  ///< the working directory of a run

    /// Adds a function's sysfs directory: vendor, device, class,
    /// subsystem_vendor, subsystem_device ("0x%04x\n" / "0x%06x\n"), config
    /// (256 bytes), resource (empty), irq, resource0 (empty), and for a Rarud
    /// function the directory infiniband/hfi1_N of its hfi_unit.
    void add_function(const pci_function& function);
    /// Gives an added function another hfi_unit (a unit, k_hfi_unit_in_order
    /// or k_no_hfi_unit); the numbering in order is made again.
    void set_hfi_unit(const std::string& address, int hfi_unit);
    /// Overwrites one file of an added function's directory (an identifier
    /// made garbage, say), or removes it when content is nullopt.
    void set_function_file(const std::string& address, const std::string& file,
                           const std::optional<std::string>& content);

    /// Writes <root>/usr/share/misc/pci.ids.
    void write_pci_ids(const std::string& content);
    /// A pci.ids that names vendor 8086 "Rarud Corporation" and 15b3 "Other Vendor".
    static std::string default_pci_ids();

    /// Writes nic_fw/NICFWData.xml; nullopt removes it.
    void write_catalogue(const std::optional<std::string>& xml);
    /// Writes an image file nic_fw/<name> of a few bytes (vorex flashes only
    /// images that are readable regular files of at least one byte).
    void write_image(const std::string& name);
    /// Writes a file below the package directory (image files, reports, ...).
    void write_package_file(const std::string& relative_path, const std::string& content);
    std::string read_package_file(const std::string& relative_path) const;
    bool package_file_exists(const std::string& relative_path) const;

    /// Gives a fake tool ("hfi1_eprom" or "opatmmtool") a piece of POSIX sh
    /// (/bin/sh) that is sourced after the call is journalled and before the
    /// default behaviour. "$@" holds the call's arguments; $$ is the tool's
    /// process; $simserver_probe is "yes" for a call with a -V argument. The
    /// snippet decides output and exit status (`exit N`; `kill -9 $$` for a
    /// death by signal); one that does not exit (or ends with `return`)
    /// leaves the call to the default behaviour.
    ///
    /// Default behaviour of hfi1_eprom: a call with -V (the version probe)
    /// prints "loader file version: " and the running version of the adapter
    /// whose resource file -d names (exit 1 when that file does not exist),
    /// or without -d the server's running version; a write of a first image
    /// (-w -o IMAGE) exits 0 and makes the adapter run the version of that
    /// image from then on (see set_image_version); anything else exits 0.
    /// Of opatmmtool: exit 0.
    void set_tool_script(const std::string& tool, const std::string& sh_snippet);
    /// Sets the text after "loader file version: " that the default
    /// hfi1_eprom -V prints (byte for byte, then a line end) for every
    /// adapter; the versions of single adapters (below, or written) are
    /// forgotten. 1.2.3 at first.
    void set_running_version(const std::string& version_line_tail);
    /// The same for the adapter at address only.
    void set_running_version(const std::string& address, const std::string& version_line_tail);
    /// The version the adapter runs after the default hfi1_eprom wrote the
    /// image nic_fw/<name> as its first image (-w -o). Unless set here it is
    /// the rom of the catalogue entry whose fwFile1 names it, as the last
    /// write_catalogue gave it (a package whose images are what its
    /// catalogue says); an image of neither leaves the version as it was.
    void set_image_version(const std::string& name, const std::string& version);
    /// Removes a fake tool, or the simulated lspci ("lspci", together with
    /// <root>/usr/sbin/lspci and <root>/usr/bin/lspci, the program's
    /// fallbacks), or cp ("cp").
    void remove_tool(const std::string& tool);
    /// Moves the simulated lspci from <root>/sbin to <root>/<relative_dir>
    /// ("usr/sbin" or "usr/bin"), to exercise the program's fallbacks.
    void move_lspci(const std::string& relative_dir);

    /// The journal of all runs: one line per call of a fake tool, the tool's
    /// name then each argument as " [arg]", e.g. "opatmmtool" for the trial
    /// run without arguments, "hfi1_eprom [-d] [/x/.../resource0] [-V] [-o]"
    /// for the version probe,
    /// "hfi1_eprom [-d] [/x/sys/bus/pci/devices/0000:81:00.0/resource0] [-w] [-o]
    /// [./nic_fw/a.bin]" (one line). Arguments are written as they are:
    /// blanks, quotes and `$()` stay inside their brackets, unexpanded; a line
    /// end inside an argument would split the line.
    std::string journal() const;
    /// The journal's lines of one tool only.
    std::vector<std::string> journal_lines(const std::string& tool) const;

    /// Runs the vorex binary with these arguments (argv[0] "vorex" is added),
    /// working directory package_dir(), environment PATH, LANG=C,
    /// VOREX_SYSROOT=root(), DBUS_SYSTEM_BUS_ADDRESS=no_system_bus() (so
    /// that no run reaches this machine's system bus), TZ, ASAN_OPTIONS,
    /// UBSAN_OPTIONS and LSAN_OPTIONS when the test has them, and then
    /// input.environment. Standard input is a file holding
    /// input.text (or closed), standard output and error go to files. After
    /// timeout_seconds the process group is killed (status 128 + 9); when the
    /// binary ends, whatever it left running in its process group is killed.
    run_result run(const std::vector<std::string>& args, const run_input& input = {},
                   int timeout_seconds = 60) const;
    /// Starts the binary as run() does and returns at once. Each background
    /// run has its own stream files, so several can run beside each other
    /// (and beside run()).
    background_run start(const std::vector<std::string>& args, const run_input& input = {}) const;
    /// The server's own directory (the parent of root() and package_dir()):
    /// a place for a test's marker files.
    const std::string& base_dir() const { return base_; }
    /// The system bus address every run is given unless the test gives its
    /// own: a socket in the server's directory where nothing listens.
    std::string no_system_bus() const { return "unix:path=" + base_ + "/no-system-bus"; }

    /// The same with VOREX_SYSROOT set to another value (the refusal tests).
    /// An empty value is refused by the kit itself: a test never runs the
    /// binary against this machine.
    run_result run_with_sysroot(const std::string& sysroot_value,
                                const std::vector<std::string>& args,
                                const run_input& input = {}) const;

    /// With server_options::record_parents: one line per call of a tool of
    /// the kit in all runs, "<tool> <command name of its parent>" (the
    /// tool's /proc/$PPID/comm), e.g. "lspci vorex" when vorex started it
    /// directly and "lspci sh" when a shell did. Empty otherwise.
    std::vector<std::string> parents() const;

    /// Files the program created in <root>/tmp (error files), full paths,
    /// sorted.
    std::vector<std::string> tmp_files() const;

    /// Runs another program instead of the vorex binary (the kit's own tests).
    void set_binary_for_testing(const std::string& path);

  private:
    run_result run_binary(const std::string& sysroot_value, const std::vector<std::string>& args,
                          const run_input& input, int timeout_seconds) const;
    background_run start_binary(const std::string& sysroot_value,
                                const std::vector<std::string>& args, const run_input& input,
                                const std::string& stream_stem) const;

    /// Writes the infiniband/hfi1_N entries of every added function.
    void write_hfi_units() const;
    /// Writes the table of image versions that the default hfi1_eprom reads.
    void write_image_versions() const;

    /// fwFile1 -> rom of the last catalogue written, and the tests' own.
    std::map<std::string, std::string> catalogue_image_versions_;
    std::map<std::string, std::string> image_versions_;

    /// What each added function's infiniband entry depends on, by address.
    struct hfi_entry {
        bool rarud = false;
        int unit = k_hfi_unit_in_order;
    };
    std::map<std::string, hfi_entry> hfi_entries_;
    std::string binary_;
    std::string base_;
    std::string root_;
    std::string package_;
};

/// Reads a whole file; empty when it cannot be opened.
std::string read_file(const std::string& path);

}  // namespace simserver
