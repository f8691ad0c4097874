// The updater's server commands (-B, -L, -G, -J) end to end: the real binary against
// the project's update server on 127.0.0.1, with a private store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/Usage.h"
#include "firmware/BirdWriter.h"
#include "sim/UpdateServer.h"
#include "support/Process.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::RunUpdater;
using testsupport::TempDir;

const char* const SN = "40F5849A";

// Code bytes that compress about as little as real firmware (a BIRD stream may
// inflate to at most eight times its compressed size).
std::vector<uint8_t> _code(size_t length, uint32_t seed) {
    std::vector<uint8_t> code(length);
    for (auto& byte : code) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return code;
}

std::vector<uint8_t> _image(uint32_t build, const std::string& version) {
    BirdWriter writer;
    writer.AddFirmware(0x60000000, _code(2000, build))
        .AddInfo(build, version, 0x40F5849A, "HUB8");
    return writer.FileBytes();
}

std::string _read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool _contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string _version_line() { return "Updater (" + _app_version_text() + ")\n"; }

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(firmware / SN);
        const std::pair<uint32_t, const char*> builds[] = {{115, "2.9.12"}, {116, "2.10.3"}, {117, "1.99.0"},
                                                           {118, "3.0.0"}};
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
                     const std::string& key = "") {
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

    ProcessResult Run(std::vector<std::string> args, const testsupport::RunOptions& options = {}) {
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

TEST_F(ServerCommands, ListBuildsPrintsNewestVersionFirst) {
    const ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, _version_line() +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "116            \t2.10.3         \n"
                              "115            \t2.9.12         \n"
                              "117            \t1.99.0         \n");
    EXPECT_EQ(server->Requests(),
              (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=40F5849A&"}));
}

TEST_F(ServerCommands, ListBuildsOfAnUnreachableServerSaysNoBuilds) {
    url = "http://127.0.0.1:1/cgi/u";
    const ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, _version_line() + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(result.err, "Server request failed for http://127.0.0.1:1/cgi/u\n");
}

TEST_F(ServerCommands, ListBuildsReportsARefusedList) {
    StartServer({"status=500@builds"});
    const ProcessResult result = Run({"-B", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, _version_line() + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(result.err, "Failed to retrieve builds for 40F5849A\n");
}

TEST_F(ServerCommands, TokenIsPrinted) {
    ProcessResult result = Run({"-J", "-d", SN});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              _version_line() + "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n");
    EXPECT_EQ(server->Requests().back(), "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&");

    result = Run({"-J", "-d", "1234"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, _version_line() + "\n");
    EXPECT_EQ(result.err, "Failed to retrieve jwt for 00001234\n");
}

TEST_F(ServerCommands, HttpsWithCertificateForTheHostIsUsedAndAnotherNameRefused) {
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
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, _version_line() + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(result.err, "Server request failed for " + url + "\n");
    EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
