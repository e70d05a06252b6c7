/*
 * Shows a SoundCloud share proposal, with its cover, title, public switch and tags, and answers
 * the completion at most once. A Share answers with the edited choice; a Cancel, or destroying the
 * form unanswered, answers with nullopt. loadView builds the fields when the view loads; until
 * then currentChoice returns the proposal unchanged. Tags travel between the vector and the text
 * field as one comma-separated line, through joinTags and splitTags.
 */
#include "KRSoundCloudShareViewController.h"

#include "KRExportViewController.h"

#include <QAction>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

KRSoundCloudShareViewController::KRSoundCloudShareViewController(
    Share proposal, VNShareFlow::SoundCloudShareCompletion completion, QObject* parent)
    : VNViewController(parent)
    , m_proposal(std::move(proposal))
    , m_completion(std::move(completion))
    , m_shareAction(new QAction(tr("Share"), this))
    , m_cancelAction(new QAction(tr("Cancel"), this))
{
    setTitle(tr("Share on SoundCloud"));
    setContentSizeForViewInPopover(QSizeF(420, 300));
    m_shareAction->setObjectName("soundCloudShareAction");
    m_shareAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    // With a widget-with-children context the keys act only while focus is inside the widget
    // holding the actions (root, once makeActionButton adds them), so Esc or Ctrl+Return elsewhere
    // in the window leaves this form alone.
    m_shareAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_shareAction->setToolTip(tr("Upload the song to SoundCloud (Ctrl+Return)"));
    m_cancelAction->setObjectName("soundCloudCancelAction");
    m_cancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
    m_cancelAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_cancelAction->setToolTip(tr("Do not upload (Esc)"));
    connect(m_shareAction, &QAction::triggered, this, [this] { share(); });
    connect(m_cancelAction, &QAction::triggered, this, [this] { cancel(); });
}

// Answers nullopt only if neither Share nor Cancel answered first; otherwise answer does nothing.
KRSoundCloudShareViewController::~KRSoundCloudShareViewController() { answer(std::nullopt); }

QWidget* KRSoundCloudShareViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName("soundCloudShareScreen");
    root->setAccessibleName(title());
    root->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(root);
    auto* heading = new QLabel(title(), root);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    heading->setFont(font);
    layout->addWidget(heading);

    auto* row = new QHBoxLayout;
    auto* cover = new QLabel(root);
    cover->setObjectName("soundCloudCover");
    cover->setAccessibleName(tr("Cover image"));
    cover->setFixedSize(96, 96);
    // A missing or unreadable cover leaves the label empty at its fixed 96 by 96 size; a loaded
    // cover is scaled to fit while keeping its aspect ratio.
    QPixmap picture(QString::fromStdString(m_proposal.coverImage.string()));
    if (!picture.isNull())
        cover->setPixmap(picture.scaled(cover->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(cover, 0, Qt::AlignTop);

    auto* form = new QFormLayout;
    m_titleField = new QLineEdit(QString::fromStdString(m_proposal.title), root);
    m_titleField->setObjectName("soundCloudTitleField");
    m_titleField->setAccessibleName(tr("Title"));
    m_titleField->setMaxLength(200);
    form->addRow(tr("Title"), m_titleField);
    m_publicSwitch = new QCheckBox(tr("Everyone can listen"), root);
    m_publicSwitch->setObjectName("soundCloudPublicSwitch");
    m_publicSwitch->setAccessibleName(tr("Public"));
    m_publicSwitch->setChecked(m_proposal.isPublic);
    form->addRow(tr("Public"), m_publicSwitch);
    m_tagsField = new QLineEdit(joinTags(m_proposal.tags), root);
    m_tagsField->setObjectName("soundCloudTagsField");
    m_tagsField->setAccessibleName(tr("Tags"));
    m_tagsField->setToolTip(tr("Tags separated by commas"));
    form->addRow(tr("Tags"), m_tagsField);
    row->addLayout(form, 1);
    layout->addLayout(row);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(KRExportViewController::makeActionButton(m_cancelAction, "soundCloudCancelButton", root));
    buttons->addStretch(1);
    QPushButton* shareButton = KRExportViewController::makeActionButton(m_shareAction, "soundCloudShareButton", root);
    shareButton->setDefault(true);
    buttons->addWidget(shareButton);
    layout->addLayout(buttons);
    QWidget::setTabOrder(m_titleField, m_publicSwitch);
    QWidget::setTabOrder(m_publicSwitch, m_tagsField);
    return root;
}

KRSoundCloudShareViewController::Share KRSoundCloudShareViewController::currentChoice() const
{
    // Starts from the proposal, so fields not built yet keep their proposed values.
    Share choice = m_proposal;
    if (m_titleField) {
        // simplified() trims the ends and collapses inner whitespace, so "  my   song " becomes
        // "my song"; a title of only spaces falls back to the proposal's title.
        const QString title = m_titleField->text().simplified();
        choice.title = title.isEmpty() ? m_proposal.title : title.toStdString();
    }
    if (m_publicSwitch)
        choice.isPublic = m_publicSwitch->isChecked();
    if (m_tagsField)
        choice.tags = splitTags(m_tagsField->text());
    return choice;
}

void KRSoundCloudShareViewController::share()
{
    // Answers before asking to be dismissed, so the completion has the choice even if the
    // dismissal destroys the form; the destructor's answer then finds nothing to call.
    answer(currentChoice());
    emit dismissRequested();
}

void KRSoundCloudShareViewController::cancel()
{
    answer(std::nullopt);
    emit dismissRequested();
}

void KRSoundCloudShareViewController::answer(std::optional<Share> chosen)
{
    // Moved out and cleared before the call, so a call from inside the completion, or the
    // destructor later, finds nothing. The explicit nullptr is needed because a moved-from
    // std::function is left in an unspecified state.
    if (auto completion = std::move(m_completion)) {
        m_completion = nullptr;
        completion(std::move(chosen));
    }
}

QString KRSoundCloudShareViewController::joinTags(const std::vector<std::string>& tags)
{
    QStringList list;
    for (const std::string& tag : tags)
        list.append(QString::fromStdString(tag));
    return list.join(", ");
}

std::vector<std::string> KRSoundCloudShareViewController::splitTags(const QString& text)
{
    std::vector<std::string> tags;
    // For example, "rock, , live  jam" gives "rock" and "live jam"; empty pieces are dropped, so
    // an empty field gives no tags.
    for (const QString& part : text.split(',')) {
        const QString tag = part.simplified();
        if (!tag.isEmpty())
            tags.push_back(tag.toStdString());
    }
    return tags;
}
