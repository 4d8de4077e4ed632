// The Read tool's readers of PDF documents, notebooks and images, on fixtures made here.
#include "support/test_helpers.h"
#include "tools/file_read_tool_image.h"
#include "tools/file_read_tool_notebook.h"
#include "tools/file_read_tool_pdf.h"
#include "tools/pdf_extract.h"
#include "utils/file_tools_sandbox.h"
#include "utils/image_upload_compression.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// A PDF whose page k (1-based) shows "Page k text", except the pages listed as blank.
QByteArray makePdf(int pageCount, const QList<int> &blankPages = {}) {
    // Objects refer to each other by number, which is the list index plus one, so the order of
    // appending matters: 1 is the catalog, 2 the page tree, 3 the font. Page k then takes 4 + 2(k
    // - 1) and its content stream the number after it, so page 1 is object 4 with stream 5, and
    // page 2 is object 6 with stream 7.
    QList<QByteArray> objects;  // object i+1
    QByteArray kids;
    // Here k counts from 0, unlike in the loop over the pages below. Three pages give "4 0 R 6 0 R
    // 8 0 R ".
    for (int k = 0; k < pageCount; ++k) kids += QByteArray::number(4 + 2 * k) + " 0 R ";
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pageCount) + " >>";
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (int k = 1; k <= pageCount; ++k) {
        // A blank page keeps its page object and gets an empty stream of length 0, so it still
        // counts as a page but has no text to extract.
        const QByteArray stream =
            blankPages.contains(k) ? QByteArray() : "BT /F1 12 Tf 72 712 Td (Page " + QByteArray::number(k) + " text) Tj ET";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " +
                       QByteArray::number(5 + 2 * (k - 1)) + " 0 R >>";
        objects << "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
    }
    QByteArray pdf = "%PDF-1.4\n";
    // The cross-reference table needs the byte position at which each object starts, so the size
    // is noted before the object is appended. The header takes 9 bytes, which makes the first
    // offset 9.
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // The table starts with entry 0, the head of the list of free objects, so its count is one
    // more than the number of objects.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // An entry must be exactly 20 bytes long, because readers find entries by multiplying. Ten
    // digits, a space, five digits, a space, the letter n, a space and a newline add up to that;
    // offset 9 is written as 0000000009.
    for (qsizetype off : offsets) pdf += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray encodeImage(const QImage &image, const char *format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

/// A noisy image, so that PNG cannot squeeze it small.
QImage noisyImage(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    // A fixed seed gives the same pixels on every run, so the encoded sizes do not vary from run
    // to run. The multiplication wraps at 32 bits, which is well defined for an unsigned type.
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The colours come from the upper three bytes. The lowest bits of such a generator
            // repeat after a short period and would give PNG a pattern to compress.
            line[x] = qRgb(seed >> 24, (seed >> 16) & 0xFF, (seed >> 8) & 0xFF);
        }
    }
    return image;
}

}  // namespace

TEST(PdfPageRange, ParsesTheAcceptedForms) {
    // An open range covers 20 pages, the most allowed in one request, so "5-" ends at 5 + 20 - 1 =
    // 24 whatever the length of the document. Blanks around the text are accepted. Page 0, a
    // reversed range, a missing start, a second dash and a number too large to hold all give no
    // range.
    const struct {
        const char *text;
        std::optional<PdfPageRange> range;
    } cases[] = {
        {"3", PdfPageRange{3, 3}},     {" 2-5 ", PdfPageRange{2, 5}}, {"5-", PdfPageRange{5, 24}},
        {"4-4", PdfPageRange{4, 4}},   {"0", std::nullopt},           {"3-1", std::nullopt},
        {"a-b", std::nullopt},         {"", std::nullopt},            {"-3", std::nullopt},
        {"1-2-3", std::nullopt},       {"0-2", std::nullopt},         {"99999999999999999999", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePDFPageRange(c.text), c.range);
    }
}

TEST(PdfRead, ReadsPageRangesOfAGeneratedDocument) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir.filePath("doc.pdf"), makePdf(12));
    const auto pages = test::runTask(extractPdfTextPages(path));
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), 12);
    // The list counts from 0, so index 2 is page 3.
    EXPECT_TRUE(pages->at(2).contains("Page 3 text")) << pages->at(2).toStdString();

    // Both ends of the range are included, so "3-5" returns three pages, while total_pages still
    // gives the length of the document.
    const auto read = test::runTask(readPdfFile(path, "doc.pdf", QStringLiteral("3-5")));
    EXPECT_EQ(read.data["total_pages"], 12);
    EXPECT_EQ(read.data["pages_returned"], 3);
    const QString content = QString::fromStdString(read.data["content"].get<std::string>());
    EXPECT_TRUE(content.startsWith("--- Page 3 ---\n"));
    EXPECT_TRUE(content.contains("--- Page 5 ---\n"));
    EXPECT_FALSE(content.contains("Page 6"));
    // The word belongs to the notice about documents without text, which must not appear when text
    // was found.
    EXPECT_FALSE(content.contains("scanned"));
    EXPECT_EQ(read.record.content, content);
    EXPECT_EQ(read.record.offset, std::nullopt);

    // The open range is clamped to the document.
    EXPECT_EQ(test::runTask(readPdfFile(path, "doc.pdf", QStringLiteral("5-"))).data["pages_returned"], 8);
}

TEST(PdfRead, RefusalsByPageCountRangeAndContent) {
    // buildPdfRead works on page texts that are already extracted, so the limits can be tested
    // without making a PDF.
    QStringList twelve;
    for (int i = 1; i <= 12; ++i) twelve << QStringLiteral("text %1").arg(i);
    QStringList forty;
    for (int i = 1; i <= 40; ++i) forty << QStringLiteral("t");
    const auto refusal = [](const QStringList &pages, std::optional<QString> arg) {
        return tl::test::refusalOf<FileToolRefusal>([&] { buildPdfRead(pages, "d.pdf", arg, 0); });
    };
    EXPECT_EQ(refusal(twelve, std::nullopt),
              "This PDF has 12 pages, which is too many to read at once. Use the pages parameter to read specific page "
              "ranges (e.g., pages: \"1-5\"). Maximum 20 pages per request.");
    // The range lies inside the 40 pages, so its size is the one thing to object to: 1 to 21 is 21
    // pages, one more than allowed.
    EXPECT_EQ(refusal(forty, QStringLiteral("1-21")),
              "Page range is too large. Maximum 20 pages per request (got 21 pages)");
    EXPECT_EQ(refusal(twelve, QStringLiteral("13")), "pages start (13) is beyond page count (12)");
    EXPECT_EQ(refusal(twelve, QStringLiteral("x")),
              "Invalid pages format \"x\". Use format: \"1-5\", \"3\", \"10-20\"");
    // "5-" stands for pages 5 to 24, exactly 20, so it passes the limit that "1-21" fails, and the
    // reading stops well before page 40.
    const auto open = buildPdfRead(forty, "d.pdf", QStringLiteral("5-"), 0);
    EXPECT_EQ(open.data["pages_returned"], 20);
    EXPECT_TRUE(QString::fromStdString(open.data["content"].get<std::string>()).contains("--- Page 24 ---"));

    QStringList huge;
    // The page heading with its newline and the newline after the text add 16 characters, which
    // makes 100020. At four characters a token that is 25005, just above the limit of 25000.
    huge << QString(100004, QLatin1Char('x'));
    EXPECT_EQ(refusal(huge, std::nullopt),
              "PDF text (25005 tokens) exceeds maximum allowed tokens (25000). Narrow the pages range to read a smaller "
              "slice.");
}

TEST(PdfRead, ScannedCorruptAndOversizedDocuments) {
    QTemporaryDir dir;
    // Both pages are blank, so the extraction succeeds but gives empty texts. The page headings
    // are still written, and the notice follows them. Two pages are few enough to be read without
    // a pages argument.
    const QString scanned = tl::test::writeFile(dir.filePath("scan.pdf"), makePdf(2, {1, 2}));
    const auto read = test::runTask(readPdfFile(scanned, "scan.pdf", std::nullopt));
    EXPECT_EQ(QString::fromStdString(read.data["content"].get<std::string>()),
              "--- Page 1 ---\n\n--- Page 2 ---\n\n\n[No extractable text on the requested pages — this is likely a "
              "scanned/image-only PDF. Re-reading it with this tool will not help; use OCR or another extraction "
              "approach via Bash if the content is needed.]\n");

    // The extension alone does not make a PDF. The refusal shows the second argument, the display
    // name, and not the full path.
    const QString corrupt = tl::test::writeFile(dir.filePath("bad.pdf"), "not a pdf at all");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { test::runTask(readPdfFile(corrupt, "bad.pdf", std::nullopt)); }),
              "could not extract text from PDF (encrypted or corrupt?): bad.pdf");

    const QString big = dir.filePath("big.pdf");
    QFile f(big);
    f.open(QIODevice::WriteOnly);
    // 20971521 is 20 × 1024 × 1024 + 1, one byte above the cap. The file has no PDF content
    // either, so getting the message about size shows that the size is checked before any
    // extraction.
    f.resize(20971521);
    f.close();
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { test::runTask(readPdfFile(big, "big.pdf", std::nullopt)); }),
              "PDF too large (20971521 bytes; cap 20MiB)");
}

TEST(NotebookRead, FlattensCellsWithOutputs) {
    QTemporaryDir dir;
    // The cells mix the forms a notebook may hold: source and text as one string or as a list, an
    // entry that is no object, and a cell without a type. The outputs cover a stream, results with
    // and without a text form, and errors with a traceback or just a name and value.
    const Json notebook = {
        {"cells",
         Json::array({
             {{"cell_type", "markdown"}, {"source", {"# Title\n", "text"}}, {"outputs", {{{"output_type", "stream"}, {"text", "x"}}}}},
             42,
             {{"cell_type", "code"},
              {"source", "print(1)"},
              {"outputs",
               {{{"output_type", "stream"}, {"text", {"1\n", "2"}}},
                {{"output_type", "execute_result"}, {"data", {{"text/plain", "'r'"}, {"image/png", "AAA"}}}},
                {{"output_type", "display_data"}, {"data", {{"image/png", "AAA"}}}},
                {{"output_type", "error"}, {"traceback", {"Trace", "ValueError: bad"}}},
                {{"output_type", "error"}, {"ename", "KeyError"}, {"evalue", "k"}}}}},
             {{"source", ""}},
         })}};
    const QString path = tl::test::writeFile(dir.filePath("n.ipynb"), QByteArray::fromStdString(notebook.dump()));
    const auto read = readNotebookFile(path, "n.ipynb");
    EXPECT_EQ(read.data["kind"], "notebook");
    EXPECT_EQ(read.data["cell_count"], 4);  // the non-object entry counts too
    // Outputs of a markdown cell are left out, as is a result that has just an image. Source
    // pieces are joined as they are, since they bring their own newlines, while traceback lines
    // get a newline between them. The entry 42 is skipped and takes no number, so the last cell is
    // headed 3 although cell_count is 4.
    EXPECT_EQ(read.data["content"].get<std::string>(),
              "## Cell 1 (markdown)\n# Title\ntext\n\n"
              "## Cell 2 (code)\nprint(1)\n### Outputs\n1\n2\n'r'\nTrace\nValueError: bad\nKeyError: k\n\n"
              "## Cell 3 (unknown)\n\n");
    // The record keeps the raw text of the file, not the flattened content, unlike for a PDF,
    // where the two are equal.
    EXPECT_EQ(read.record.content, QString::fromStdString(notebook.dump()));
}

TEST(NotebookRead, Refusals) {
    QTemporaryDir dir;
    const QString list = tl::test::writeFile(dir.filePath("l.ipynb"), "[1,2]");
    const QString broken = tl::test::writeFile(dir.filePath("b.ipynb"), "{\"cells\": [");
    const QString empty = tl::test::writeFile(dir.filePath("e.ipynb"), "{}");
    // The file has 300000 letters and 8 more characters, and 300008 / 1024 gives the 293.0 KB of
    // the message. It is well-formed JSON with an object at its root, so the size is what gets it
    // refused.
    const QString big = tl::test::writeFile(dir.filePath("big.ipynb"), "{\"x\":\"" + QByteArray(300000, 'a') + "\"}");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { readNotebookFile(list, "l.ipynb"); }), "notebook root must be an object");
    // Just the start is compared, because the rest of the message carries the details of the parse
    // error.
    EXPECT_TRUE(tl::test::refusalOf<FileToolRefusal>([&] { readNotebookFile(broken, "b.ipynb"); }).starts_with("notebook JSON parse failed: "));
    // An object without "cells" is read as a notebook with no cells and is not refused.
    const auto none = readNotebookFile(empty, "e.ipynb");
    EXPECT_EQ(none.data["cell_count"], 0);
    EXPECT_EQ(none.data["content"], "");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { readNotebookFile(big, "big.ipynb"); }),
              "Notebook content (293.0 KB) exceeds maximum allowed size (256.0 KB). Use Bash with jq to read specific "
              "portions:\n  cat \"big.ipynb\" | jq '.cells[:20]' # First 20 cells");
}

TEST(ImageSniffing, MagicBytes) {
    // Twelve bytes are needed before any format is named, so a correct JPEG start with 11 bytes is
    // unknown. WebP and HEIC show why: their marks reach up to the twelfth byte. The last case has
    // the same ftyp box as HEIC but another brand.
    const struct {
        // Data with zero bytes is given with its length, since a plain literal would end at the
        // first zero. The ftyp literals are split after \x18 because the f that follows is a hex
        // digit and would be read as part of the escape.
        QByteArray bytes;
        ImageFormatKind kind;
    } cases[] = {
        {QByteArray("\xFF\xD8\xFF", 3) + QByteArray(9, 0), ImageFormatKind::jpeg},
        {QByteArray("\xFF\xD8\xFF", 3) + QByteArray(8, 0), ImageFormatKind::unknown},  // 11 bytes
        {QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4, 0), ImageFormatKind::png},
        {QByteArray("GIF89a") + QByteArray(6, 0), ImageFormatKind::gif},
        {QByteArray("BM") + QByteArray(10, 0), ImageFormatKind::bmp},
        {QByteArray("RIFF\0\0\0\0WEBP", 12), ImageFormatKind::webp},
        {QByteArray("\0\0\0\x18" "ftypheic", 12), ImageFormatKind::heic},
        {QByteArray("\0\0\0\x18" "ftypmp42", 12), ImageFormatKind::unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.kind).toStdString());
        EXPECT_EQ(sniffImageFormat(c.bytes), c.kind);
    }
    EXPECT_EQ(toString(ImageFormatKind::heic), "ImageFormatKind.heic");
}

TEST(ImageCompression, UploadJpegAndModelBounds) {
    // The longer side is brought down to 1280 and the other follows in proportion: 3000 × 1280 /
    // 4000 = 960.
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(Qt::darkCyan);
    QImage jpeg;
    ASSERT_TRUE(jpeg.loadFromData(compressToJpeg(encodeImage(big, "PNG"))));
    EXPECT_EQ(jpeg.size(), QSize(1280, 960));
    // For an upright image the height is the longer side. The width is 1000 × 1280 / 3000 = 426.7,
    // rounded to 427.
    QImage portrait(1000, 3000, QImage::Format_RGB32);
    portrait.fill(Qt::red);
    ASSERT_TRUE(jpeg.loadFromData(compressToJpeg(encodeImage(portrait, "PNG"))));
    EXPECT_EQ(jpeg.size(), QSize(427, 1280));
    // An image within the limit keeps its size and is not enlarged, but it is still turned from
    // PNG into JPEG.
    QImage small(1000, 800, QImage::Format_RGB32);
    small.fill(Qt::blue);
    const QByteArray smallJpeg = compressToJpeg(encodeImage(small, "PNG"));
    EXPECT_EQ(sniffImageFormat(smallJpeg), ImageFormatKind::jpeg);
    ASSERT_TRUE(jpeg.loadFromData(smallJpeg));
    EXPECT_EQ(jpeg.size(), QSize(1000, 800));
    EXPECT_THROW(compressToJpeg("whatever", "/x/photo.HEIC"), ImageFormatError);
    EXPECT_THROW(compressToJpeg("not an image at all"), ImageFormatError);

    // A large noisy PNG: scaled to fit 2000 × 2000, and JPEG once the PNG stays too big.
    const auto processed = compressForModelSync(encodeImage(noisyImage(3000, 2400), "PNG"));
    ASSERT_TRUE(processed.dimensions);
    // The first pair is the original size and the second the displayed one. Fitting 3000 × 2400
    // into 2000 × 2000 takes a factor of 2/3, which gives 2000 × 1600.
    EXPECT_EQ(*processed.dimensions, (ImageDimensions{3000, 2400, 2000, 1600}));
    EXPECT_LE(processed.bytes.size(), kModelImageMaxBytes);
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(processed.bytes));
    EXPECT_EQ(decoded.size(), QSize(2000, 1600));
    // The output format can differ from the input format, so a caller has to take the media type
    // from the result and not from the source file.
    EXPECT_EQ(processed.mediaType, "image/jpeg");
    EXPECT_EQ(createImageMetadataText(*processed.dimensions),
              "[Image: original 3000x2400, displayed at 2000x1600. Multiply coordinates by 1.50 to map to original "
              "image.]");
    // Without a change of size there is no factor to explain, so no text is made.
    EXPECT_EQ(createImageMetadataText(ImageDimensions{10, 10, 10, 10}), std::nullopt);

    // A small PNG passes through untouched; the byte budget shrinks it.
    const QByteArray smallPng = encodeImage(noisyImage(300, 300), "PNG");
    const auto passed = compressForModelSync(smallPng);
    EXPECT_EQ(passed.bytes, smallPng);
    EXPECT_EQ(passed.mediaType, "image/png");
    // The 300 × 300 pixels hold 270000 bytes of noise that PNG can hardly reduce, so a budget of
    // 60000 forces a real reduction.
    const auto budget = compressToMaxBytesSync(smallPng, 60000);
    EXPECT_LE(budget.bytes.size(), 60000);
    EXPECT_THROW(compressForModelSync(QByteArray()), ImageFormatError);
}

TEST(ImageRead, CompressesKeepsACopyAndNamesTheFollowUps) {
    QTemporaryDir dir;
    // The copy of the image is kept below the app data root, so the root is moved into the
    // temporary folder first and put back at the end of the test.
    FileToolsSandbox::setAppDataRootForTesting(dir.filePath("appdata"));
    const QString path = tl::test::writeFile(dir.filePath("shot.png"), encodeImage(noisyImage(2400, 1200), "PNG"));
    const auto read = test::runTask(readImageFile(path, "shot.png", QStringLiteral("u1")));
    // "bytes" is the size of the file on disk, not that of the compressed image, and "path" is the
    // display name.
    EXPECT_EQ(read.data, (Json{{"path", "shot.png"},
                               {"kind", "image"},
                               {"bytes", QFileInfo(path).size()},
                               {"content", "<image shot.png attached as a follow-up user message>"}}));
    EXPECT_EQ(read.record.content, "<image:shot.png>");
    // The order matters: the text about the scaling comes first and the message with the photo
    // last. The text is there because 2400 pixels of width do not fit into 2000.
    ASSERT_EQ(read.followUps.size(), 2u);
    // The displayed size is left open, because the token budget may call for a smaller copy than
    // the 2000 pixel limit does.
    EXPECT_TRUE(read.followUps[0].content.startsWith("[Image: original 2400x1200, displayed at "));
    EXPECT_FALSE(read.followUps[0].photo);
    EXPECT_EQ(read.followUps[1].content, "<image:shot.png>");
    ASSERT_TRUE(read.followUps[1].photo);
    const QString copy = QUrl(read.followUps[1].photo->sourceUrl).toLocalFile();
    // The slash is part of the comparison, so a neighbouring folder whose name merely begins the
    // same way would not pass.
    EXPECT_TRUE(copy.startsWith(readToolImageFolder("u1") + "/"));
    QFile copied(copy);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    // The stored copy must hold the same bytes as the image in the result, not those of the
    // original file.
    EXPECT_EQ(copied.readAll(), read.image.bytes);
    // Above the token budget the smaller copy replaces the first.
    EXPECT_LE(imageTokenEstimate(read.image.bytes.size()), kImageReadMaxTokens);

    // Without a user the original file is referred to.
    const auto anonymous = test::runTask(readImageFile(path, "shot.png", QString()));
    EXPECT_EQ(anonymous.followUps.back().photo->sourceUrl, QUrl::fromLocalFile(path).toString());

    // An empty file gets a message of its own, while bytes that cannot be decoded get the
    // decoder's message with the file name put before it.
    const QString empty = tl::test::writeFile(dir.filePath("empty.png"), "");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { test::runTask(readImageFile(empty, "empty.png", QString())); }),
              "image file is empty: empty.png");
    const QString junk = tl::test::writeFile(dir.filePath("junk.png"), "not really a picture");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { test::runTask(readImageFile(junk, "junk.png", QString())); }),
              "could not process image junk.png: Could not decode image — unsupported format or corrupt file.");
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
