/*
 * Mails the session to the production service. start requires a mail client before
 * VNPackageShareFlow builds the package, and packageBuilt either mails that package or, when it is
 * too large, renders an MP3 mix and mails that instead. Both mails use one body and one recipient,
 * and name their attachment after the title and the tempo.
 */
#include "VNProducerShareFlow.h"

#include "KRMailMessage.h"
#include "KRSessionPackage.h"

#include <cstdio>

namespace fs = std::filesystem;

namespace {

// "Demo-120.00BPM": how the production service tells projects apart.
std::string attachmentName(const std::string& title, double tempo, const char* extension)
{
    char bpm[64];
    // The tempo is written with two decimals between a dash and a dot: title "Demo" at tempo 120
    // with extension "mp3" gives "Demo-120.00BPM.mp3".
    std::snprintf(bpm, sizeof bpm, "-%.2fBPM.", tempo);
    return KRSessionPackage::safeFileName(title, "song") + bpm + extension;
}

// The mail to the production service, with the project or its mix.
KRMailMessage producerMail(std::string subject, KRMailAttachment attachment, std::string address)
{
    KRMailMessage mail;
    mail.subject = std::move(subject);
    mail.recipients = { std::move(address) };
    mail.htmlBody = "<html><body><p>"
        + KRMailMessage::escapeHTML("Hi, I'd love to have your team produce an instrumental for my idea. Here it goes!")
        + "</p></body></html>";
    mail.attachments.push_back(std::move(attachment));
    return mail;
}

} // namespace

VNProducerShareFlow::VNProducerShareFlow(Host& host)
    : VNPackageShareFlow(Kind::Producer, host)
{
}

void VNProducerShareFlow::start()
{
    if (requireMailClient("project"))
        VNPackageShareFlow::start();
}

void VNProducerShareFlow::packageBuilt(fs::path package)
{
    // A package of exactly kMaximumMailedPackageSize bytes is still mailed. In the default
    // environment a size that cannot be read counts as 0, so such a package is mailed as well.
    if (environment().fileSize(package) > kMaximumMailedPackageSize) {
        mailMP3Mix();
        return;
    }
    // The fallback title "song" matches the title start gives an untitled session before the
    // package is built.
    const std::string title = titleOr(QStringLiteral("song"));
    handToMailClient(producerMail(tr("Check Out My Project File!").toStdString(),
        { package, KRSessionPackage::kMIMEType, attachmentName(title, tempoOrDefault(), KRSessionPackage::kExtension) },
        sharingSetting("ProducerMailAddress")));
}

void VNProducerShareFlow::mailMP3Mix()
{
    // The package build stopped processing, so the spinner is started again for the render;
    // renderMP3 stops it once the mix is written.
    host().startProcessing();
    renderMP3([this](fs::path mp3) {
        const std::string title = titleOr(tr("Untitled"));
        handToMailClient(producerMail(tr("Checkout %1").arg(QString::fromStdString(title)).toStdString(),
            { mp3, "audio/mpeg", attachmentName(title, tempoOrDefault(), "mp3") },
            sharingSetting("ProducerMailAddress")));
    });
}
