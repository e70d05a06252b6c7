/*
 * Tests that a mail written by KRMailMessage survives a real parser. Each case writes the message
 * to a temporary file and checks the raw text for an injected header. It then runs a Python script
 * over the file through parsedByPython and compares the lines it prints with what the title should
 * give. The attachment's bytes must come back unchanged, and a message naming a missing file must
 * fail to write.
 */
#include "AtomicFile.h"
#include "ExportTestSupport.h"
#include "KRMailMessage.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using ExportTest::quoted;

namespace {

// Python's email package reads the message back: one line per fact.
std::string parsedByPython(const fs::path& eml, const fs::path& attachmentOut)
{
    // The script is written into the test home on each call; Python gets the message as
    // sys.argv[1] and the path to write the last attachment's decoded bytes to as sys.argv[2].
    const fs::path script = TestSupport::home() / "parse.py";
    std::ofstream(script) << R"(import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print('subject=' + m['subject'])
print('unsent=' + str(m['X-Unsent']))
print('type=' + m.get_content_type())
print('defects=' + str(len(m.defects) + sum(len(p.defects) for p in m.walk())))
body = m.get_body(preferencelist=('html',))
print('body=' + body.get_content().replace('\n', ' '))
for part in m.iter_attachments():
    print('attachment=' + part.get_filename() + '|' + part.get_content_type())
    open(sys.argv[2], 'wb').write(part.get_payload(decode=True))
)";
    std::string output;
    // stderr is folded into the output so a Python traceback shows in the failure message; the
    // output is returned even when the run fails, so the callers' find checks then fail on it.
    EXPECT_EQ(TestSupport::run(
                  "python3 " + quoted(script) + " " + quoted(eml) + " " + quoted(attachmentOut) + " 2>&1", &output),
        0)
        << output;
    return output;
}

} // namespace

TEST(KRMailMessage, ParsesBackWithItsAttachmentWhateverTheTitleHolds)
{
    // A byte pattern that is neither silence nor text: i * 31 + 7 cut to a char gives 7, 38, 69,
    // ..., so any byte the encoding drops, pads or changes shows when the decoded attachment is
    // compared with it.
    std::string audio(100000, '\0');
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = char(i * 31 + 7);
    const fs::path rendered = TestSupport::home() / "render.tmp";
    ASSERT_TRUE(writeFileAtomically(rendered, audio));

    struct Case {
        std::string title;
        std::string subject; // as Python reads it
        std::string fileName; // as Python reads it
    };
    // A plain title; one with CR LF that would start a Bcc header if copied raw, plus quotes,
    // non-ASCII, an emoji and markup; and one of 121 characters, longer than a header line. Python
    // must read each back with the CR LF gone.
    const Case cases[] = {
        { "Untitled", "Checkout Untitled", "Untitled.mp3" },
        { "Evil\r\nBcc: x@y\r\n\"Q\" Ünïcødé 🎵 <b>", "Checkout EvilBcc: x@y\"Q\" Ünïcødé 🎵 <b>",
            "EvilBcc: x@y\"Q\" Ünïcødé 🎵 <b>.mp3" },
        { std::string(120, 'a') + "é", "Checkout " + std::string(120, 'a') + "é", std::string(120, 'a') + "é.mp3" },
    };
    for (const Case& c : cases) {
        KRMailMessage mail;
        mail.subject = "Checkout " + c.title;
        mail.htmlBody = "<p>Song: " + KRMailMessage::escapeHTML(c.title) + "</p>";
        mail.attachments = { { rendered, "audio/mpeg", c.title + ".mp3" } };
        fs::path eml;
        Error error;
        ASSERT_TRUE(mail.writeToTemporaryFile(eml, &error)) << error.description;
        std::string raw;
        ASSERT_TRUE(readWholeFile(eml, raw));
        // No header line of ours was made by the title.
        EXPECT_EQ(raw.find("\nBcc:"), std::string::npos) << c.title;
        const fs::path attachment = TestSupport::home() / "attachment.out";
        const std::string parsed = parsedByPython(eml, attachment);
        EXPECT_NE(parsed.find("subject=" + c.subject + "\n"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("unsent=1\n"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("type=multipart/mixed\n"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("defects=0\n"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("attachment=" + c.fileName + "|audio/mpeg\n"), std::string::npos) << parsed;
        const size_t body = parsed.find("body=");
        const std::string bodyLine = parsed.substr(body, parsed.find('\n', body) - body);
        EXPECT_TRUE(bodyLine.starts_with("body=<p>Song: ")) << bodyLine;
        // The title went through escapeHTML, so the decoded body must not hold a real <b> tag.
        EXPECT_EQ(bodyLine.find("<b>"), std::string::npos) << bodyLine;
        std::string back;
        ASSERT_TRUE(readWholeFile(attachment, back));
        EXPECT_TRUE(back == audio) << c.title;
    }

    // The attachment points at a file that was never written, so writing the message must report
    // failure.
    KRMailMessage missing;
    missing.attachments = { { TestSupport::home() / "gone.mp3", "audio/mpeg", "gone.mp3" } };
    fs::path eml;
    Error error;
    EXPECT_FALSE(missing.writeToTemporaryFile(eml, &error));
}
