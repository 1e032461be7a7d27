// The live-reload script in the preview's pages, and which request heads ask
// for a skin's event stream.
#include "apps/qvs-devserver/live_reload.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelter::devserver {
namespace {

// Tests two functions by plain calls, with no server running. with_live_reload takes a page and a
// skin name and returns the page with the script put in, or unchanged if it has no place for it.
// live_reload_request takes the head of a request and returns the decoded name of the skin whose
// stream it asks for, or nothing.
const std::string SCRIPT_OF_BLUE =
    "<script>/* qvs-devserver live reload */new EventSource(\"/blue/?live-reload\")"
    ".addEventListener(\"reload\",function(){location.reload();});</script>\n";

TEST(LiveReloadPage, TheScriptGoesBeforeTheLastClosingBodyOrHtmlTag) {
    const auto check = [](const std::string& page, const std::string& expected) {
        EXPECT_EQ(with_live_reload(page, "blue"), expected) << page;
    };
    check("<html><body>hi</body></html>", "<html><body>hi" + SCRIPT_OF_BLUE + "</body></html>");
    // Tags match in either case and the last one counts: the script passes over </Body> and lands
    // before </BODY>.
    check("<BODY>a</Body>b</BODY>", "<BODY>a</Body>b" + SCRIPT_OF_BLUE + "</BODY>");
    check("<html>no body</html>", "<html>no body" + SCRIPT_OF_BLUE + "</html>");
    // Not a whole page: as stored.
    check("old look", "old look");
    check("", "");
    check("</bod", "</bod");
}

TEST(LiveReloadPage, ASkinNameCannotLeaveTheScriptsString) {
    const std::string page = with_live_reload("<body></body>", "a\"</script><img src=x onerror=alert(1)>\\ b");
    EXPECT_NE(page.find("new EventSource(\"/a%22%3C%2Fscript%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%5C%20b/"
                        "?live-reload\")"),
              std::string::npos)
        << page;
    // The first and last closing script tag are the same one, so the name added none of its own.
    EXPECT_EQ(page.find("</script>"), page.rfind("</script>")) << page;
}

TEST(LiveReloadRequest, OnlyAGetOfASkinsFolderWithTheQueryAsksForTheStream) {
    const auto check = [](const std::string& head, const std::optional<std::string>& skin) {
        EXPECT_EQ(live_reload_request(head), skin) << head;
    };
    check("GET /blue/?live-reload HTTP/1.1\r\nHost: x\r\n\r\n", "blue");
    // The path is split before it is decoded: %2F becomes a slash inside the name, while the real
    // slash in /blue/css/ below makes a subfolder, which has no stream.
    check("GET /my%20skin%2F/?live-reload HTTP/1.1\r\n\r\n", "my skin/");
    check("GET /blue/?live-reload HTTP/1.0\r\n\r\n", "blue");
    check("GET /blue/index.html?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    check("GET /blue/css/?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    check("GET /?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    check("GET /blue/?live-reloaded HTTP/1.1\r\n\r\n", std::nullopt);
    check("POST /blue/?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    // An escape without two hex digits after the % makes the whole request no stream request, here
    // and in the next two lines.
    check("GET /bl%2/?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    check("GET /bl%zz/?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    check("GET /blue%/?live-reload HTTP/1.1\r\n\r\n", std::nullopt);
    // The request line stops before the HTTP version, so it does not count.
    check("GET /blue/?live-reload", std::nullopt);
}

}  // namespace
}  // namespace pelter::devserver
