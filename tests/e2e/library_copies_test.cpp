// The start-up copies of the libpsm2 libraries never write a library file in
// place: a process that has the old file mapped (a vendor tool of another
// run, in the middle of its step) keeps reading the old bytes, whether the
// copies ran (a new inode under the old name) or the run was refused by the
// lock (nothing copied at all).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "simserver/simserver.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

/// Three pages: a file cut shorter under a mapping kills its reader with
/// SIGBUS beyond the first page, as the tool died.
const std::string k_old_library(3 * 4096, 'L');

/// A helper process that maps a file, as a running tool maps its library,
/// and when asked reads the whole mapping and says whether it still holds
/// the bytes it held when it was mapped.
class mapping_holder {
  public:
    explicit mapping_holder(const std::string& path) {
        int ready[2], ask[2], answer[2];
        if (pipe(ready) != 0 || pipe(ask) != 0 || pipe(answer) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(ask[1]);
            close(answer[0]);
            const int fd = open(path.c_str(), O_RDONLY);
            struct stat info {};
            if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0) {
                _exit(2);
            }
            const size_t size = static_cast<size_t>(info.st_size);
            void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            if (map == MAP_FAILED) {
                _exit(2);
            }
            const std::string before(static_cast<const char*>(map), size);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(ask[0], &byte, 1) != 1) {
                _exit(2);
            }
            // A truncated file ends this process here, by SIGBUS.
            const std::string now(static_cast<const char*>(map), size);
            byte = now == before ? 's' : 'c';
            _exit(write(answer[1], &byte, 1) == 1 ? 0 : 2);
        }
        close(ready[1]);
        close(ask[0]);
        close(answer[1]);
        ask_fd_ = ask[1];
        answer_fd_ = answer[0];
        char byte = 0;
        if (pid_ < 0 || read(ready[0], &byte, 1) != 1) {
            ADD_FAILURE() << "the mapping helper did not start";
        }
        close(ready[0]);
    }
    ~mapping_holder() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(ask_fd_);
        close(answer_fd_);
    }
    mapping_holder(const mapping_holder&) = delete;
    mapping_holder& operator=(const mapping_holder&) = delete;

    /// "the old bytes", "other bytes" or how the helper ended.
    std::string verdict() {
        char byte = 'a';
        if (write(ask_fd_, &byte, 1) != 1) {
            return "the helper cannot be asked";
        }
        byte = 0;
        const bool answered = read(answer_fd_, &byte, 1) == 1;
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFSIGNALED(status)) {
            return std::string("killed by ") + strsignal(WTERMSIG(status));
        }
        if (!answered) {
            return "no answer";
        }
        return byte == 's' ? "the old bytes" : "other bytes";
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int ask_fd_ = -1;
    int answer_fd_ = -1;
};

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

/// The library directories of the server with an old libpsm2.so.2 in each,
/// of an uncommon mode.
std::vector<std::string> install_old_libraries(const simserver::server& server) {
    std::vector<std::string> paths;
    for (const char* dir : {"/usr/lib64/", "/usr/lib/"}) {
        const std::string path = server.root() + dir + "libpsm2.so.2";
        std::FILE* file = std::fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        std::fwrite(k_old_library.data(), 1, k_old_library.size(), file);
        std::fclose(file);
        fs::permissions(path, static_cast<fs::perms>(0751));
        paths.push_back(path);
    }
    return paths;
}

TEST(LibraryCopies, ACopyReplacesTheFileAndAMappingOfTheOldOneKeepsItsBytes) {
    simserver::server server;
    const std::vector<std::string> paths = install_old_libraries(server);
    std::vector<ino_t> old_inodes;
    for (const std::string& path : paths) {
        old_inodes.push_back(inode_of(path));
    }
    mapping_holder tool(paths[0]);

    // -h ends in the usage text after the start-up commands, copies included.
    const simserver::run_result result = server.run({"-h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(tool.verdict(), "the old bytes");
    for (size_t k = 0; k < paths.size(); ++k) {
        SCOPED_TRACE(paths[k]);
        EXPECT_EQ(simserver::read_file(paths[k]), server.read_package_file("nic_fw/libpsm2.so.2"));
        EXPECT_NE(inode_of(paths[k]), old_inodes[k]) << "a new file under the old name";
        EXPECT_EQ(mode_of(paths[k]), 0751u) << "the replaced file's mode is kept";
        const std::string other = fs::path(paths[k]).parent_path() / "libpsm2.so.2.2";
        EXPECT_EQ(simserver::read_file(other), server.read_package_file("nic_fw/libpsm2.so.2.2"));
        // Nothing of the staging is left beside the libraries.
        std::vector<std::string> names;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(paths[k]).parent_path())) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"libpsm2.so.2", "libpsm2.so.2.2"}));
    }
    EXPECT_EQ(result.err, "");
}

TEST(LibraryCopies, APatternThatMatchesNoLibraryLeavesTheOldFilesAndNoStagingBehind) {
    simserver::server server;
    const std::vector<std::string> paths = install_old_libraries(server);
    const ino_t old_inode = inode_of(paths[0]);
    fs::remove(server.package_dir() + "/nic_fw/libpsm2.so.2");
    fs::remove(server.package_dir() + "/nic_fw/libpsm2.so.2.2");
    // A name that only a shell would have taken for a pattern of its own.
    server.write_package_file("nic_fw/libpsm2.s?", "not a library\n");
    const simserver::run_result result = server.run({"-h"});
    // The run goes on to the usage text.
    EXPECT_EQ(result.status, 1);
    // As a shell left a pattern without a match, cp is handed it as it is,
    // and its complaint (one per copy) reaches standard output.
    const std::string complaint = "cannot stat './nic_fw/libpsm2.so*': No such file or directory\n";
    const size_t first = result.out.find(complaint);
    ASSERT_NE(first, std::string::npos) << result.out;
    const size_t second = result.out.find(complaint, first + complaint.size());
    ASSERT_NE(second, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(second + complaint.size()),
              result.out.substr(result.out.find("USAGE: ")))
        << "nothing but the two complaints before the usage text: " << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.begin() + result.out.find("USAGE: "), '\n'),
              2)
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(inode_of(paths[0]), old_inode) << "nothing renamed";
    for (const std::string& path : paths) {
        EXPECT_EQ(simserver::read_file(path), k_old_library);
        size_t entries = 0;
        for ([[maybe_unused]] const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(path).parent_path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "no staging directory is left";
    }
}

TEST(LibraryCopies, ARunRefusedByTheLockCopiesNothing) {
    simserver::server server;
    const std::vector<std::string> paths = install_old_libraries(server);
    const ino_t old_inode = inode_of(paths[0]);
    mapping_holder tool(paths[0]);

    // The lock of a run that flashes, held here in its stead.
    const int lock = support::hold_run_lock(server);
    ASSERT_GE(lock, 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s"}, {"-c"}, {"-d"}, {"-u", "r.xml"}, {}}) {
        SCOPED_TRACE(args.empty() ? "(no option)" : args[0]);
        const simserver::run_result refused = server.run(args, {.text = "y\n"});
        EXPECT_EQ(refused.status, 4);
        EXPECT_EQ(refused.journal, "") << "not even the start-up trial of opatmmtool";
    }
    close(lock);

    EXPECT_EQ(tool.verdict(), "the old bytes");
    for (const std::string& path : paths) {
        EXPECT_EQ(simserver::read_file(path), k_old_library);
        EXPECT_FALSE(fs::exists(fs::path(path).parent_path() / "libpsm2.so.2.2"));
    }
    EXPECT_EQ(inode_of(paths[0]), old_inode);
}

}  // namespace
