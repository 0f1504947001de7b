// Renders the program's SVG icon into the PNG sizes of the hicolor icon theme.
// Usage: kestrelon-iconrender ICON.svg OUTPUT_DIR SIZE...   writes OUTPUT_DIR/<size>x<size>/apps/kestrelon.png

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// Exits with 2 on a usage error and with 1 when the SVG cannot be read or an icon cannot be
// written, stopping at the first size that fails.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: kestrelon-iconrender ICON.svg OUTPUT_DIR SIZE...\n");
        return 2;
    }
    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    // Every argument from index 3 on is a size; text that is not a number converts to 0.
    for (int i = 3; i < args.size(); ++i) {
        const int size = args.at(i).toInt();
        // Starts transparent so unpainted areas stay see-through; render scales the whole drawing
        // to fill the square.
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Ended before saving so that all drawing has reached the image.
        painter.end();
        const QString dir = args.at(2) + QStringLiteral("/%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir) || !image.save(dir + QStringLiteral("/kestrelon.png"))) {
            std::fprintf(stderr, "cannot write the %dx%d icon\n", size, size);
            return 1;
        }
    }
    return 0;
}
