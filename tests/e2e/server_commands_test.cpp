// The updater's server commands (-B, -L, -G, -J) end to end: the real binary against
// the project's update server on 127.0.0.1, with a private store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/Usage.h"
#include "firmware/BirdWriter.h"
#include "sim/UpdateServer.h"
#include "support/CodeBytes.h"
#include "support/Process.h"
#include "support/PrivateNetwork.h"
#include "support/PtyPair.h"
#include "support/SelfSignedCertificate.h"
#include "support/TcpListener.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::RunUpdater;
using testsupport::Code;
using testsupport::ReadFile;
using testsupport::TempDir;

const char* const SN = "40F5849A";

std::vector<uint8_t> _image(uint32_t build, const std::string& version)
{
    BirdWriter writer;
    writer.AddFirmware(0x60000000, Code(2000, build)).AddInfo(build, version, 0x40F5849A, "HUB8");
    return writer.FileBytes();
}

bool _contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Everything below a directory: relative path -> content ("<dir>" for directories).
// The store's firmware and attributes; the history, which records every
// download, failed or not, is left out.
std::map<std::string, std::string> _snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name == "history.jsonl" || name == ".history.lock")
            continue;
        files[fs::relative(entry.path(), root).string()] = entry.is_directory() ? "<dir>" : ReadFile(entry.path());
    }
    return files;
}

bool _write(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

// The update-server program in the background; its first output line is its URL.
class ServerProgram {
public:
    ~ServerProgram() { Stop(); }
    bool Start(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char line[256] = "";
        const bool ok = stream && fgets(line, sizeof line, stream);
        if (stream)
            fclose(stream);
        url = ok ? std::string(line, strcspn(line, "\n")) : "";
        return pid_ > 0 && ok;
    }
    // Ends the program with SIGTERM; its exit status.
    int Stop() { return testsupport::StopChild(pid_); }
    std::string url;

private:
    pid_t pid_ = -1;
};

std::string _version_line()
{
    return "Updater (" + _app_version_text() + ")\n";
}

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(firmware / SN);
        const std::pair<uint32_t, const char*> builds[] = {
            {115, "2.9.12"}, {116, "2.10.3"}, {117, "1.99.0"}, {118, "3.0.0"}};
        for (const auto& [build, version] : builds) {
            images[build] = _image(build, version);
            ASSERT_TRUE(BirdWriter::WriteBytes(firmware / (std::string(SN) + "/" + std::to_string(build) + ".bird"),
                                               images[build]));
        }
        ASSERT_TRUE(firmware.WriteFile("server.conf",
                                       "latest 40F5849A 117\n"
                                       "hide 40F5849A 118\n"
                                       "token 40F5849A eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n"));
        StartServer();
    }

    void StartServer(const std::vector<std::string>& faults = {}, const std::string& cert = "",
                     const std::string& key = "")
    {
        Sim::UpdateServerOptions options;
        options.firmware_dir = firmware.path();
        options.cert = cert;
        options.key = key;
        for (const auto& text : faults) {
            Sim::ServerFault fault;
            std::string error;
            ASSERT_TRUE(Sim::ServerFault::Parse(text, fault, error)) << error;
            options.faults.push_back(fault);
        }
        server.reset();
        server = std::make_unique<Sim::UpdateServer>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        url = server->Url();
    }

    ProcessResult Run(std::vector<std::string> args, const testsupport::RunOptions& options = {})
    {
        args.insert(args.end(), {"-i", store.path(), "-u", url});
        return RunUpdater(args, options);
    }

    std::string Device() const { return store / ("updater/" + std::string(SN)); }
    std::string Bytes(uint32_t build) { return std::string(images[build].begin(), images[build].end()); }

    TempDir firmware, store;
    std::map<uint32_t, std::vector<uint8_t>> images;
    std::unique_ptr<Sim::UpdateServer> server;
    std::string url;
};

TEST_F(ServerCommands, ListBuildsPrintsNewestVersionFirst)
{
    const ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, _version_line() +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "116            \t2.10.3         \n"
                              "115            \t2.9.12         \n"
                              "117            \t1.99.0         \n");
    EXPECT_EQ(server->Requests(), (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=40F5849A&"}));
}

TEST_F(ServerCommands, ListBuildsOfAnUnreachableServerSaysNoBuildsAndFails)
{
    url = "http://127.0.0.1:1/cgi/u";
    const ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, _version_line() + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(result.err, "Server request failed for http://127.0.0.1:1/cgi/u\n");
}

TEST_F(ServerCommands, ListBuildsReportsARefusedList)
{
    StartServer({"status=500@builds"});
    const ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, _version_line() + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(result.err, "Failed to retrieve builds for 40F5849A\n");
}

TEST_F(ServerCommands, TokenIsPrinted)
{
    ProcessResult result = Run({"-J", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, _version_line() + "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n");
    EXPECT_EQ(server->Requests().back(), "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&");

    result = Run({"-J", "-d", "1234"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, _version_line() + "\n");
    EXPECT_EQ(result.err, "Failed to retrieve jwt for 00001234\n");
}

TEST_F(ServerCommands, HttpsWithCertificateForTheHostIsUsedAndAnotherNameRefused)
{
    SelfSignedCertificate good, other;
    ASSERT_TRUE(MakeSelfSignedCertificate(firmware.path(), "good", "127.0.0.1", good));
    ASSERT_TRUE(MakeSelfSignedCertificate(firmware.path(), "other", "other.example", other));

    StartServer({}, good.cert, good.key);
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);
    ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(_contains(result.out, "116            \t2.10.3         \n")) << result.out;

    StartServer({}, other.cert, other.key);
    result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, _version_line() + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(result.err, "Server request failed for " + url + "\n");
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ServerCommands, GetLatestBuildStoresImageAndAttributes)
{
    const ProcessResult result = Run({"-G", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, _version_line() +
                              "Retrieving firmware for device with serial number 40F5849A\n"
                              "No build specified\n"
                              "Using Latest build\n"
                              "Retrieving build 117\n"
                              "Validating build 117 with server\n"
                              "Build 117 is valid\n");
    EXPECT_EQ(ReadFile(Device() + "/117.bird"), Bytes(117));
    const std::string settings = ReadFile(Device() + "/.settings");
    EXPECT_TRUE(_contains(settings, "\nLATEST_DOWNLOAD=117.bird\n")) << settings;
    const size_t date = settings.find("LAST_DOWNLOAD_DATE=");
    ASSERT_NE(date, std::string::npos) << settings;
    EXPECT_EQ(settings.find('\n', date) - date, std::string("LAST_DOWNLOAD_DATE=").size() + 24) << settings;
    EXPECT_EQ(
        server->Requests(),
        (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=40F5849A&", "/cgi/u?op=builds&sn=40F5849A&",
                                  "/cgi/u?bld=117&fw=std&no_cal=false&op=bird&sn=40F5849A&"}));
}

TEST_F(ServerCommands, GetNamedBuildAndAgainOverwrites)
{
    ProcessResult result = Run({"-G", "-d", SN, "-b", "115"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(_contains(result.out, "Retrieving firmware build 115\nRetrieving build 115\n")) << result.out;
    EXPECT_EQ(ReadFile(Device() + "/115.bird"), Bytes(115));

    ASSERT_TRUE(_write(Device() + "/115.bird", "stale"));
    result = Run({"-G", "-d", SN, "-b", "115"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(ReadFile(Device() + "/115.bird"), Bytes(115));
    EXPECT_TRUE(_contains(ReadFile(Device() + "/.settings"), "LATEST_DOWNLOAD=115.bird\n"));
}

TEST_F(ServerCommands, UnlistedBuildIsRefusedUnlessOverridden)
{
    ProcessResult result = Run({"-G", "-d", SN, "-b", "118"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "No valid build 118\n");
    EXPECT_FALSE(fs::exists(Device()));

    const size_t asked = server->Requests().size();
    result = Run({"-G", "-d", SN, "-b", "118", "-OVERRIDE"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(_contains(result.out, "Override specified, skipping validation of build 118\n")) << result.out;
    EXPECT_EQ(ReadFile(Device() + "/118.bird"), Bytes(118));
    const auto requests = server->Requests();
    for (size_t i = asked; i < requests.size(); ++i)
        EXPECT_FALSE(_contains(requests[i], "op=builds")) << requests[i];
}

TEST_F(ServerCommands, EveryInjectedFaultFailsTheDownloadAndLeavesTheStore)
{
    ASSERT_EQ(Run({"-G", "-d", SN, "-b", "115"}).exit_status, 0);
    const auto before = _snapshot(store.path());
    const std::string refused = "Server request failed for ";
    const std::string invalid = "Failed to retrieve a valid BIRD file\n";
    const std::pair<const char*, std::string> cases[] = {
        {"status=503@hi", refused},
        {"no-ok@hi", refused},
        {"cut@hi", refused},
        {"status=500@qu", "No build information for device\n"},
        {"no-ok@qu", "No build information for device\n"},
        {"status=404@builds", "No valid build 117\n"},
        {"cut@builds", "No valid build 117\n"},
        {"status=500@bird", "Download failed\n" + invalid},
        {"no-ok@bird", "Download failed\n" + invalid},
        {"cut@bird", "Download failed\n" + invalid},
        {"huge=1024@bird", "Download failed\n" + invalid},
        {"bad-base64", invalid},
        {"bad-bird", invalid},
        {"broken-bird", invalid},
    };
    for (const auto& [fault, message] : cases) {
        StartServer({fault});
        const ProcessResult result = Run({"-G", "-d", SN});
        EXPECT_EQ(result.exit_status, 1) << fault;
        if (message == refused)
            EXPECT_EQ(result.err, refused + url + "\n") << fault;
        else
            EXPECT_EQ(result.err, message) << fault;
        EXPECT_EQ(_snapshot(store.path()), before) << fault;
    }
}

TEST_F(ServerCommands, FailedWriteIsAFailedDownload)
{
    ASSERT_EQ(Run({"-G", "-d", SN, "-b", "115"}).exit_status, 0);
    fs::create_directory(Device() + "/117.bird");  // the name is taken
    const auto before = _snapshot(store.path());
    const ProcessResult result = Run({"-G", "-d", SN});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind("Failed to write file with ", 0), 0u) << result.err;
    EXPECT_EQ(_snapshot(store.path()), before);
}

// A server that stops answering (before the reply, or in the middle of the image)
// costs each command the stall limit, not the run: the request fails as an unreachable
// one does and the store stays as it was.
TEST_F(ServerCommands, EveryStalledRequestEndsWithinTheLimitAndLeavesTheStore)
{
    ASSERT_EQ(Run({"-G", "-d", SN, "-b", "115"}).exit_status, 0);
    const auto before = _snapshot(store.path());
    const std::string refused = "Server request failed for ";
    struct Case {
        const char* command;
        const char* fault;
        int exit_status;
        std::string err;
    };
    const Case cases[] = {
        {"-G", "slow=600000@hi", 1, refused},
        {"-G", "slow=600000@qu", 1, "No build information for device\n"},
        {"-G", "slow=600000@builds", 1, "No valid build 117\n"},
        {"-G", "stall=600000@bird", 1, "Download failed\nFailed to retrieve a valid BIRD file\n"},
        {"-G", "cut@bird", 1, "Download failed\nFailed to retrieve a valid BIRD file\n"},
        {"-J", "slow=600000@ent_jwt", 1, "Failed to retrieve jwt for 40F5849A\n"},
        // A failed build list still says "no builds", and fails.
        {"-B", "slow=600000@hi", 1, refused},
        {"-B", "slow=600000@builds", 1, "Failed to retrieve builds for 40F5849A\n"},
    };
    testsupport::RunOptions options;
    options.env["UPDATER_HTTP_TIMEOUT"] = "1";
    options.kill_after_seconds = 60;
    for (const Case& c : cases) {
        StartServer({c.fault});
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = Run({c.command, "-d", SN}, options);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(result.timed_out) << c.command << " " << c.fault;
        EXPECT_LT(seconds, 20.0) << c.command << " " << c.fault;
        EXPECT_EQ(result.exit_status, c.exit_status) << c.command << " " << c.fault;
        EXPECT_EQ(result.err, c.err == refused ? refused + url + "\n" : c.err) << c.command << " " << c.fault;
        EXPECT_EQ(_snapshot(store.path()), before) << c.command << " " << c.fault;
    }
}

// UPDATER_HTTP_TIMEOUT bounds every silence of a request to its seconds; a value that
// is no such number is named and the default applies.
TEST_F(ServerCommands, TheHttpTimeOutBoundsEachSilenceToItsSeconds)
{
    const struct {
        const char* value;
        const char* fault;
        int exit_status;
        double at_least, below;  // seconds the download took
    } cases[] = {{"1", "stall=600000@bird", 1, 0.9, 4.5},
                 {"5", "stall=600000@bird", 1, 4.9, 9.0},
                 {"abc", "slow=200@bird", 0, 0.0, 30.0}};
    testsupport::RunOptions options;
    for (const auto& c : cases) {
        StartServer({c.fault});
        options.env["UPDATER_HTTP_TIMEOUT"] = c.value;
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = Run({"-G", "-d", SN}, options);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.exit_status, c.exit_status) << c.value << result.err;
        EXPECT_GE(seconds, c.at_least) << c.value;
        EXPECT_LT(seconds, c.below) << c.value;
        const std::string warning = "Ignoring UPDATER_HTTP_TIMEOUT=abc: not a number of seconds (1 to 86400)\n";
        EXPECT_EQ(_contains(result.err, warning), c.exit_status == 0) << result.err;
    }
}

// A peer that takes the connection and never says a word: the kernel completes the
// handshake, nobody reads the request. Update included: without an answer about the
// latest build and with nothing stored, it has nothing to send.
TEST_F(ServerCommands, AServerThatNeverAnswersEndsEveryCommand)
{
    PRIVATE_NETWORK_OR_RERUN();  // an update may look for modules on the network
    TcpListener mute;
    ASSERT_TRUE(mute.ok());
    url = "http://127.0.0.1:" + std::to_string(mute.port()) + "/cgi/u";
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string err;
    };
    const std::string refused = "Server request failed for " + url + "\n";
    const Case cases[] = {
        {{"-G", "-d", SN}, 1, refused},
        {{"-B", "-d", SN}, 1, refused},
        {{"-J", "-d", SN}, 1, refused},
        {{"-U", "-d", SN}, 1, "Could not find valid build for this device.\n"},
    };
    testsupport::RunOptions options;
    options.env["UPDATER_HTTP_TIMEOUT"] = "1";
    options.kill_after_seconds = 60;
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = Run(c.args, options);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(result.timed_out) << c.args[0];
        EXPECT_LT(seconds, 20.0) << c.args[0];
        EXPECT_EQ(result.exit_status, c.exit_status) << c.args[0];
        EXPECT_EQ(result.err, c.err) << c.args[0];
        EXPECT_FALSE(fs::exists(Device())) << c.args[0];
    }
}

TEST_F(ServerCommands, SlowDownloadTurnsTheSpinnerOnATerminal)
{
    StartServer({"slow=700@bird"});
    testsupport::RunOptions options;
    options.stdout_terminal = true;
    const ProcessResult result = Run({"-G", "-d", SN}, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const size_t first = result.out.find("\r (Downloading) .      \r");
    const size_t second = result.out.find("\r (Downloading) ..      \r");
    ASSERT_NE(first, std::string::npos) << result.out;
    ASSERT_NE(second, std::string::npos) << result.out;
    EXPECT_LT(first, second);
    EXPECT_TRUE(_contains(result.out.substr(second), "\r" + std::string(88, ' ') + "\r")) << result.out;
    EXPECT_EQ(ReadFile(Device() + "/117.bird"), Bytes(117));
}

TEST_F(ServerCommands, SilentChipThenSuccessfulDownloadExitsZero)
{
    PtyPair pty;  // a silent chip on a serial port: nobody answers its far end
    ASSERT_TRUE(pty.ok());
    ProcessResult result = Run({"-N", "-s", pty.slavePath(), "-G", "-d", SN});
    EXPECT_TRUE(_contains(result.err, "Got no response from chip\n")) << result.err;
    EXPECT_EQ(result.exit_status, 0);

    url = "http://127.0.0.1:1/cgi/u";
    result = Run({"-N", "-s", pty.slavePath(), "-G", "-d", SN});
    EXPECT_TRUE(_contains(result.err, "Got no response from chip\n")) << result.err;
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(ServerCommands, LocalListShowsStoredFiles)
{
    fs::create_directories(Device());
    ASSERT_TRUE(BirdWriter::WriteBytes(Device() + "/1234.bird.bak", _image(1234, "2.1.0")));
    ASSERT_EQ(Run({"-G", "-d", SN, "-b", "116"}).exit_status, 0);
    ASSERT_TRUE(store.WriteFile("updater/40F5849A/notes.txt", "hello\n"));
    ASSERT_TRUE(store.WriteFile("updater/40F5849A/12.bird", std::string("bird\x01\x01", 6) + "no zlib stream"));
    ASSERT_TRUE(store.WriteFile("updater/40F5849A/.hidden", "x"));
    const size_t asked = server->Requests().size();

    const ProcessResult result = Run({"-L", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, _version_line() +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "116            \t2.10.3         \n"
                              "1234           \t2.1.0          \n"
                              "12             \t               \n"
                              "notes.txt      \t               \n");
    EXPECT_EQ(server->Requests().size(), asked);

    const ProcessResult none = Run({"-L", "-d", "1234"});
    EXPECT_EQ(none.exit_status, 0);
    EXPECT_EQ(none.out, _version_line() + "No builds found for device [00001234]\n");
}

TEST_F(ServerCommands, UpdateServerProgramServesAFirmwareMirror)
{
    server.reset();  // the program below serves the same directory
    ServerProgram program;
    // over HTTPS with a certificate from its own throw-away CA, which the updater trusts
    ASSERT_TRUE(program.Start(
        {UPDATER_BINARY_DIR "/sim/update-server", "--firmware", firmware.path(), "--make-cert", firmware / "tls"}));
    ASSERT_EQ(program.url.rfind("https://127.0.0.1:", 0), 0u) << program.url;
    url = program.url;
    testsupport::RunOptions trusting;
    trusting.env["UPDATER_CA_BUNDLE"] = firmware / "tls/ca.crt";
    ProcessResult result = Run({"-B", "-d", SN}, trusting);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(_contains(result.out, "116            \t2.10.3         \n")) << result.out;
    result = Run({"-G", "-d", SN}, trusting);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(ReadFile(Device() + "/117.bird"), Bytes(117));
    EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
