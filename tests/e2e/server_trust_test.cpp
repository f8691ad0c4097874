// Opt-in trust in the update server, end to end: the real updater against the project's
// update server over HTTPS with certificates from throw-away CAs, and a virtual module
// for the update. A server that fails a check must look exactly like an unreachable one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "firmware/BirdWriter.h"
#include "sim/ThrowAwayCa.h"
#include "sim/UpdateServer.h"
#include "support/CodeBytes.h"
#include "support/PrivateNetwork.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/VmoduleProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::TempDir;

const std::string SN = "40F5849A";
const std::string TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";
const std::string UNREACHABLE = "https://127.0.0.1:1/cgi/u";

std::string _replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ServerTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(ca.Create("test CA", error) && ca.WriteCertificate(dir / "ca.crt", error)) << error;
        ASSERT_TRUE(other_ca.Create("other CA", error) && other_ca.WriteCertificate(dir / "other-ca.crt", error));
        const std::pair<const char*, Sim::CertificateSpec> certificates[] = {
            {"good", {}},
            {"expired", {.valid_from_seconds = -3 * 86400, .valid_for_seconds = 86400}},
            {"other-name", {.host = "other.example"}},
        };
        for (const auto& [name, spec] : certificates)
            ASSERT_TRUE(ca.Issue(spec, dir / (std::string(name) + ".crt"), dir / (std::string(name) + ".key"), error))
                << error;

        BirdWriter writer;
        firmware = testsupport::Code(3000, 8);
        writer.AddLoader(0x20000000, testsupport::Code(600, 7))
            .AddFirmware(0x60000000, firmware)
            .AddInfo(1200, "2.16.0", 0x40F5849A, "MeterSerial");
        image = writer.FileBytes();
        fs::create_directories(dir / ("firmware/" + SN));
        ASSERT_TRUE(BirdWriter::WriteBytes(dir / ("firmware/" + SN + "/1200.bird"), image));
        ASSERT_TRUE(dir.WriteFile("firmware/server.conf", "token " + SN + " " + TOKEN + "\n"));
    }

    void Serve(const std::string& certificate)
    {
        Sim::UpdateServerOptions options;
        options.firmware_dir = dir / "firmware";
        options.cert = dir / (certificate + ".crt");
        options.key = dir / (certificate + ".key");
        server.reset();
        server = std::make_unique<Sim::UpdateServer>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    // The pin exactly as the README tells a user to make it.
    std::string Pin(const std::string& certificate)
    {
        const ProcessResult result = testsupport::RunProcess(
            {"/bin/sh", "-c",
             "openssl x509 -in '" + dir / (certificate + ".crt") +
                 "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                 "openssl enc -base64"});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return "sha256//" + result.out.substr(0, result.out.find('\n'));
    }

    ProcessResult Run(std::vector<std::string> args, const std::string& url, const std::string& store,
                      const std::map<std::string, std::string>& env = {})
    {
        args.insert(args.end(), {"-d", SN, "-i", store, "-u", url});
        testsupport::RunOptions options;
        options.env = env;
        options.working_directory = dir.path();
        return testsupport::RunUpdater(args, options);
    }

    TempDir dir;
    Sim::ThrowAwayCa ca, other_ca;
    std::vector<uint8_t> image, firmware;
    std::unique_ptr<Sim::UpdateServer> server;
};

TEST_F(ServerTrust, TrustedServersServeEveryCommandOthersLookUnreachable)
{
    PRIVATE_NETWORK_OR_RERUN();  // the update looks for its module on the network
    testsupport::VmoduleProcess module;
    ASSERT_TRUE(module.Start({"--module", "serial=" + SN +
                                              ",model=17,discovery=192.0.2.1,load-pause-ms=200,"
                                              "reboot-pause-ms=200,flash-dir=" +
                                              dir / "flash"}))
        << module.Error();

    const std::vector<std::vector<std::string>> commands = {{"-B"}, {"-J"}, {"-G"}, {"-G", "-U"}};
    std::map<std::string, ProcessResult> unreachable;
    for (const auto& command : commands) {
        TempDir store;
        unreachable[command.back() + command[0]] = Run(command, UNREACHABLE, store.path());
    }

    const std::string good_pin = Pin("good"), wrong_pin = Pin("other-name");
    struct Case {
        const char* name;
        const char* certificate;
        std::string bundle, pin;
        const char* refusal;  // null: trusted
    };
    const Case cases[] = {
        {"test CA", "good", dir / "ca.crt", "", nullptr},
        {"pinned key", "good", "", good_pin, nullptr},
        {"test CA and one of two pins", "good", dir / "ca.crt", wrong_pin + ";" + good_pin, nullptr},
        {"no setting: chain not checked", "good", "", "", nullptr},
        {"another CA", "good", dir / "other-ca.crt", "", "unknown CA"},
        {"system store", "good", "system", "", "unknown CA"},
        {"expired", "expired", dir / "ca.crt", "", "expired"},
        {"another name", "other-name", dir / "ca.crt", "", "host-name mismatch"},
        {"no setting, another name", "other-name", "", "", "host-name mismatch"},
        {"wrong pin", "good", "", wrong_pin, "pin mismatch"},
    };
    for (const Case& c : cases) {
        Serve(c.certificate);
        std::map<std::string, std::string> env;
        if (!c.bundle.empty())
            env["UPDATER_CA_BUNDLE"] = c.bundle;
        if (!c.pin.empty())
            env["UPDATER_PINNED_KEY"] = c.pin;
        const std::string url = server->Url();
        for (const auto& command : commands) {
            const std::string what = std::string(c.name) + ": " + command.back();
            TempDir store;
            // The module may still be restarting after the last update.
            for (int i = 0; i < 30 && command.back() == "-U"; ++i)
                if (Run({"-D", "-t", "TCPIP"}, url, store.path()).out.find(SN) != std::string::npos)
                    break;
            const ProcessResult result = Run(command, url, store.path(), env);
            const std::string device = store / ("updater/" + SN);
            if (c.refusal) {
                const ProcessResult& expected = unreachable[command.back() + command[0]];
                EXPECT_EQ(result.exit_status, expected.exit_status) << what;
                EXPECT_EQ(result.out, expected.out) << what;
                EXPECT_EQ(result.err, _replaced(expected.err, UNREACHABLE, url)) << what;
                EXPECT_FALSE(fs::exists(device)) << what;
                continue;
            }
            EXPECT_EQ(result.exit_status, 0) << what << "\n" << result.out << result.err;
            const std::map<std::string, std::string> shown = {{"-B", "1200           \t2.16.0"}, {"-J", TOKEN + "\n"}};
            if (shown.count(command[0])) {
                EXPECT_NE(result.out.find(shown.at(command[0])), std::string::npos) << what << "\n" << result.out;
            } else {
                EXPECT_EQ(testsupport::ReadFile(device + "/1200.bird"), std::string(image.begin(), image.end()))
                    << what;
            }
            if (command.back() == "-U") {
                EXPECT_NE(result.out.find("Updating firmware with build: 1200"), std::string::npos) << what;
                EXPECT_EQ(testsupport::ReadFile(dir / ("flash/" + SN + "-60000000.bin")),
                          std::string(firmware.begin(), firmware.end()))
                    << what;
                fs::remove(dir / ("flash/" + SN + "-60000000.bin"));  // the next update must write it again
            }
        }
        if (!c.refusal)
            continue;
        // Why, in the debug log.
        TempDir store;
        const ProcessResult logged = Run({"-X", "0x20", "-J"}, url, store.path(), env);
        EXPECT_NE(logged.err.find(std::string("server certificate refused (") + c.refusal + ")"), std::string::npos)
            << c.name << "\n"
            << logged.err;
    }
}

// A setting that cannot be used stops every server command before its first request.
TEST_F(ServerTrust, UnusableSettingsStopBeforeAnyRequest)
{
    PRIVATE_NETWORK_OR_RERUN();  // -U is among the commands
    Serve("good");
    fs::create_directory(dir / "empty-dir");
    ASSERT_TRUE(dir.WriteFile("no-pem.crt", "not a certificate\n"));
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::string https = server->Url(), http = "http://127.0.0.1:" + std::to_string(server->Port()) + "/cgi/u";
    struct Case {
        const char* variable;
        std::string value, url, err;
    };
    const std::string bundle = "UPDATER_CA_BUNDLE", pin = "UPDATER_PINNED_KEY";
    const Case cases[] = {
        {"UPDATER_CA_BUNDLE", dir / "missing.crt", https,
         bundle + ": cannot read " + dir / "missing.crt" + ": No such file or directory\n"},
        {"UPDATER_CA_BUNDLE", dir / "empty-dir", https, bundle + ": " + dir / "empty-dir" + " is not a regular file\n"},
        // A pipe would hang the check: refused without waiting for a writer.
        {"UPDATER_CA_BUNDLE", dir / "pipe", https, bundle + ": " + dir / "pipe" + " is not a regular file\n"},
        {"UPDATER_CA_BUNDLE", dir / "no-pem.crt", https,
         bundle + ": " + dir / "no-pem.crt" + " holds no PEM certificate\n"},
        {"UPDATER_PINNED_KEY", "sha256//abc", https,
         pin + ": 'sha256//abc' is not sha256// followed by the Base64 of a SHA-256 digest\n"},
        {"UPDATER_PINNED_KEY", Pin("good") + ";", https,
         pin + ": '' is not sha256// followed by the Base64 of a SHA-256 digest\n"},
        {"UPDATER_PINNED_KEY", Pin("good"), http,
         pin + " needs an https:// update server; " + http + " cannot be checked\n"},
        {"UPDATER_CA_BUNDLE", "system", http,
         bundle + " needs an https:// update server; " + http + " cannot be checked\n"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"-B", "-G", "-J", "-U"}) {
            TempDir store;
            const ProcessResult result = Run({command}, c.url, store.path(), {{c.variable, c.value}});
            EXPECT_EQ(result.exit_status, 1) << c.value << " " << command;
            EXPECT_EQ(result.err, c.err) << command;
            EXPECT_FALSE(fs::exists(store / "updater")) << c.value << " " << command;
        }
    }
    EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
