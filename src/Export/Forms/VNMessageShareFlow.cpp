/*
 * Mails the current song: start checks for a mail client before anything is rendered, renderMP3
 * writes the MP3 and stops processing, and rendered builds an HTML mail with the product credit
 * and the store link, attaches the MP3 and hands the mail to the desktop, whose answer ends the
 * share.
 */
#include "VNMessageShareFlow.h"

#include "KRMailMessage.h"
#include "KRSessionPackage.h"
#include "Localization.h"
#include "Log.h"

namespace fs = std::filesystem;

VNMessageShareFlow::VNMessageShareFlow(Host& host)
    : VNShareFlow(Kind::Message, host)
{
}

void VNMessageShareFlow::start()
{
    // Checked first so that no render is spent on a mail that could not be sent; requireMailClient
    // has already ended the share when it answers false.
    if (!requireMailClient("song")) {
        logLine("cannot send");
        return;
    }
    renderMP3([this](fs::path mp3) { rendered(mp3); });
}

void VNMessageShareFlow::rendered(const fs::path& mp3)
{
    logLine("can send");
    const std::string title = titleOr(tr("Untitled"));
    KRMailMessage mail;
    mail.subject = title;
    const std::string link = sharingSetting("ShareStoreLink");
    mail.htmlBody = "<html><body><p>"
        + KRMailMessage::escapeHTML(std::string("Made with ") + kProductName + " by Vornak Inc.") + " <a href=\""
        + KRMailMessage::escapeHTML(link) + "\">" + KRMailMessage::escapeHTML(link) + "</a></p></body></html>";
    // The recipient sees a name made from the title through safeFileName, not the temporary file's
    // own name.
    mail.attachments.push_back({ mp3, "audio/mpeg", KRSessionPackage::safeFileName(title, "Untitled") + ".mp3" });
    handToMailClient(mail);
}
