// Fifty rounds of opening the window, starting a check that cannot finish
// soon (a silent server, a slow OCSP responder) and closing the window: no
// crash, no sanitizer report, and every close done within a second.
//
// Prints a "FIGURE window-stress ..." line; docs/reliability.md lists it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/button.h>

#include "cert_factory.h"
#include "gui_test_support.h"
#include "main_frame.h"
#include "main_frame_access.h"
#include "test_peers.h"

namespace {

using namespace std::chrono_literals;
using Access = MainFrameTestAccess;
using testpeers::ScriptedServer;

TEST(WindowStress, ClosingMidCheckFiftyTimes) {
    ScriptedServer silentServer(ScriptedServer::silent());
    // A real server whose leaf names a responder that never answers.
    ScriptedServer silentResponder(ScriptedServer::silent());
    testpki::TempDir dir;
    testpki::PkiProfile profile;
    profile.leafOcspUrls = {silentResponder.url()};
    const testpki::PkiFiles files = testpki::makeTestPki(profile).writeFiles(dir.path());
    testpeers::TlsServer slowOcspServer({testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});

    std::chrono::milliseconds longestClose{0};
    for (int round = 0; round < 50; ++round) {
        const bool silent = round % 2 == 0;
        ScriptedServer& waitedOn = silent ? silentServer : silentResponder;
        const int before = waitedOn.connections();
        auto* frame = new MainFrame("Velkor - SSL Certificate Checker");
        frame->Show();
        Access::hostInput(*frame)->ChangeValue("127.0.0.1");
        Access::portInput(*frame)->ChangeValue(std::to_string(silent ? silentServer.port() : slowOcspServer.port()));
        wxCommandEvent click(wxEVT_BUTTON, Access::checkButton(*frame)->GetId());
        click.SetEventObject(Access::checkButton(*frame));
        Access::checkButton(*frame)->GetEventHandler()->ProcessEvent(click);
        ASSERT_TRUE(pumpEventsUntil([&] { return waitedOn.connections() > before; }, 20s)) << "round " << round;

        const auto start = std::chrono::steady_clock::now();
        frame->Close(true);
        pumpEvents();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        longestClose = std::max(longestClose, took);
        EXPECT_LT(took, 1s) << "round " << round;
    }
    std::printf("FIGURE window-stress rounds=50 longestCloseMs=%lld\n", static_cast<long long>(longestClose.count()));
}

}  // namespace
