/*
 * Turns an image file into a tool result, a ledger record and follow-up messages that carry the
 * picture to the model. readImageFile drives it: it reads the bytes, awaits the compression steps
 * it was given, picks a source URI and builds the outcome. The token estimate decides whether the
 * second, budget-bound compression runs. With a user id, the processed bytes are first written to
 * that user's image folder, and the message refers to that copy.
 */
#include "tools/file_read_tool_image.h"

#include <QFile>
#include <QUrl>
#include <QUuid>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"

namespace tl {

ImageReadCompressors defaultImageReadCompressors() {
    return ImageReadCompressors{[](QByteArray b) { return compressForModel(std::move(b)); },
                                [](QByteArray b) { return compressForTokenBudget(std::move(b)); }};
}

qint64 imageTokenEstimate(qsizetype byteCount) {
    // Base64 turns each started group of 3 bytes into 4 characters. For 10 bytes this gives 12 / 3
    // * 4 = 16 characters, so 2 tokens; 150000 bytes give exactly 25000 tokens, the largest size
    // that stays within kImageReadMaxTokens.
    const qint64 base64Chars = (qint64(byteCount) + 2) / 3 * 4;
    return (base64Chars + 7) / 8;
}

QString readToolImageFolder(const QString &userId) {
    return FileToolsSandbox::userRootPath(userId) + QStringLiteral("/tmp/chat-images/_read_tool");
}

QString persistReadToolImage(const QString &userId, const ProcessedChatImage &image) {
    // Any media type not matched below keeps the jpg extension.
    QString ext = QStringLiteral("jpg");
    if (image.mediaType == QLatin1String("image/png")) ext = QStringLiteral("png");
    else if (image.mediaType == QLatin1String("image/gif")) ext = QStringLiteral("gif");
    else if (image.mediaType == QLatin1String("image/webp")) ext = QStringLiteral("webp");
    const QString folder = FileToolsSandbox::ensureDirSync(readToolImageFolder(userId));
    const QString path = folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                         QLatin1Char('.') + ext;
    QFile file(path);
    // A short write counts as a failure, and the flush brings out errors of buffered data before
    // the URI is handed out.
    if (!file.open(QIODevice::WriteOnly) || file.write(image.bytes) != image.bytes.size() || !file.flush()) {
        throw StateError(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
    }
    file.close();
    return QUrl::fromLocalFile(path).toString();
}

// The parameters are taken by value because the coroutine frame must own them across each
// co_await.
QCoro::Task<ImageReadOutcome> readImageFile(QString absolutePath, QString displayPath, QString userId,
                                            ImageReadCompressors compressors) {
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("cannot read ") + absolutePath + QStringLiteral(": ") + file.errorString());
    }
    const QByteArray original = file.readAll();
    file.close();
    if (original.isEmpty()) throw FileToolRefusal(QStringLiteral("image file is empty: ") + displayPath);

    ProcessedChatImage image;
    try {
        // Named tasks: GCC 12 destroys temporaries of a co_await expression twice.
        auto compression = compressors.forModel(original);
        image = co_await std::move(compression);
    } catch (const TlError &e) {
        throw FileToolRefusal(QStringLiteral("could not process image ") + displayPath + QStringLiteral(": ") +
                              e.message());
    } catch (const std::exception &e) {
        throw FileToolRefusal(QStringLiteral("could not process image ") + displayPath + QStringLiteral(": ") +
                              QString::fromUtf8(e.what()));
    }
    // The second pass starts from the original bytes, not from the first result. If it throws, the
    // assignment never happens and `image` keeps the first result.
    if (imageTokenEstimate(image.bytes.size()) > kImageReadMaxTokens) {
        try {
            auto smaller = compressors.forTokenBudget(original);
            image = co_await std::move(smaller);
        } catch (...) {
            // The first compression stands.
        }
    }
    // This stands outside the try blocks, so a copy that cannot be written ends the read with
    // StateError.
    const QString sourceUrl =
        userId.isEmpty() ? QUrl::fromLocalFile(absolutePath).toString() : persistReadToolImage(userId, image);
    const QString marker = QStringLiteral("<image:") + displayPath + QLatin1Char('>');

    ImageReadOutcome outcome;
    outcome.data = Json::object();
    outcome.data["path"] = displayPath;
    outcome.data["kind"] = "image";
    // This is the size of the file on disk, not of the compressed image.
    outcome.data["bytes"] = qint64(original.size());
    outcome.data["content"] = QStringLiteral("<image ") + displayPath +
                              QStringLiteral(" attached as a follow-up user message>");
    outcome.record = LedgerRecord{marker, fileModifiedMsOrNow(absolutePath), std::nullopt, std::nullopt};
    // The note goes in before the image, so the model reads about the coordinates first.
    if (image.dimensions) {
        if (const auto note = createImageMetadataText(*image.dimensions)) {
            outcome.followUps.push_back(ImageFollowUp{*note, std::nullopt});
        }
    }
    outcome.followUps.push_back(ImageFollowUp{marker, ChatImageRef{0, sourceUrl, std::nullopt}});
    outcome.image = image;
    co_return outcome;
}

}  // namespace tl
