// Draws the control app's two pictures, the banner (300 x 90) and the About
// picture (320 x 480), into packaging/. Run by hand when the pictures are to
// change:
//   cmake --build <dir> --target hyfs_draw_pictures
//   QT_QPA_PLATFORM=offscreen <dir>/controlapp/hyfs_draw_pictures packaging
// The pictures are committed; the build only embeds them.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace {

// kDeep and kSea are the two ends of each background gradient and also colour the waves. kFoam is
// the mark's face, its ring and the light text. kSun is the sun disc and the "VINTO" line.
const QColor kDeep(0x0B, 0x3C, 0x5D);
const QColor kSea(0x1D, 0x7A, 0x8C);
const QColor kFoam(0xE8, 0xF4, 0xF2);
const QColor kSun(0xF2, 0xB1, 0x34);

// The mark: a low sun over three waves, inside a circle of `aRadius`.
void DrawMark(QPainter& aPainter, QPointF aCentre, qreal aRadius) {
  // The first save/restore pair scopes the circular clip. The ring is drawn after restore so it is
  // not clipped; stroked inside the clip, it would lose the outer half of its pen width.
  aPainter.save();
  aPainter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addEllipse(aCentre, aRadius, aRadius);
  aPainter.setClipPath(clip);
  aPainter.fillPath(clip, kFoam);
  aPainter.setPen(Qt::NoPen);
  aPainter.setBrush(kSun);
  // The sun's centre sits 5% of the radius below the circle's centre, with a radius of 0.45r. The
  // first wave starts at 0.15r below centre and covers the sun's lower part.
  aPainter.drawEllipse(QPointF(aCentre.x(), aCentre.y() + aRadius * 0.05), aRadius * 0.45, aRadius * 0.45);
  for (int i = 0; i < 3; ++i) {
    // Wave i's baseline lies 0.15, 0.40 and 0.65 of the radius below the centre. Each later wave
    // is filled over the one before, lower in the circle.
    const qreal y = aCentre.y() + aRadius * (0.15 + 0.25 * i);
    QPainterPath wave;
    wave.moveTo(aCentre.x() - aRadius, y);
    // Four cubic segments, each half a radius wide, span the full width of 2r. Their control
    // points at a quarter and three quarters of a segment sit 0.12r above, then below, the
    // baseline, giving one crest and one trough per segment. With r = 30 a segment is 15 px wide
    // and swings 3.6 px.
    for (int k = 0; k < 4; ++k) {
      const qreal x0 = aCentre.x() - aRadius + k * aRadius * 0.5;
      wave.cubicTo(x0 + aRadius * 0.125, y - aRadius * 0.12, x0 + aRadius * 0.375, y + aRadius * 0.12,
                   x0 + aRadius * 0.5, y);
    }
    // Closing down to the bottom corners of the bounding square makes each wave a band that
    // reaches the bottom edge. The clip then trims it to the circle.
    wave.lineTo(aCentre.x() + aRadius, aCentre.y() + aRadius);
    wave.lineTo(aCentre.x() - aRadius, aCentre.y() + aRadius);
    wave.closeSubpath();
    // The front wave is kSea, the middle one a darker shade of it and the back one kDeep, so the
    // colour deepens toward the bottom.
    aPainter.fillPath(wave, i == 0 ? kSea : (i == 1 ? kSea.darker(130) : kDeep));
  }
  aPainter.restore();
  aPainter.save();
  aPainter.setRenderHint(QPainter::Antialiasing);
  // The ring's pen is 8% of the radius: 2.4 px for the banner's r = 30 and 6.4 px for the About
  // picture's r = 80.
  aPainter.setPen(QPen(kFoam, aRadius * 0.08));
  aPainter.setBrush(Qt::NoBrush);
  aPainter.drawEllipse(aCentre, aRadius, aRadius);
  aPainter.restore();
}

QImage Banner() {
  QImage image(300, 90, QImage::Format_ARGB32);
  QPainter painter(&image);
  // A diagonal gradient, from the top-left corner to the bottom-right one.
  QLinearGradient sky(0, 0, 300, 90);
  sky.setColorAt(0, kDeep);
  sky.setColorAt(1, kSea);
  painter.fillRect(image.rect(), sky);
  // A radius of 30 centred at (45,45) spans y 15 to 75 of the 90 px height. It ends at x = 75,
  // left of the text, which starts at x = 88.
  DrawMark(painter, QPointF(45, 45), 30);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(kFoam);
  QFont name(QStringLiteral("DejaVu Sans"));
  name.setPixelSize(28);
  name.setBold(true);
  painter.setFont(name);
  painter.drawText(QRect(88, 14, 210, 36), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Halcyra"));
  QFont sub(QStringLiteral("DejaVu Sans"));
  sub.setPixelSize(17);
  sub.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  painter.setFont(sub);
  painter.setPen(kSun);
  painter.drawText(QRect(90, 50, 210, 26), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("VINTO"));
  return image;
}

QImage About() {
  QImage image(320, 480, QImage::Format_ARGB32);
  QPainter painter(&image);
  // A vertical gradient. Over the last 30% of the height it lightens from kSea toward a lighter
  // shade of it.
  QLinearGradient sky(0, 0, 0, 480);
  sky.setColorAt(0, kDeep);
  sky.setColorAt(0.7, kSea);
  sky.setColorAt(1, kSea.lighter(120));
  painter.fillRect(image.rect(), sky);
  // A radius of 80 centred at (160,130) spans y 50 to 210, above the name's box, which starts at y
  // = 230.
  DrawMark(painter, QPointF(160, 130), 80);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont name(QStringLiteral("DejaVu Sans"));
  name.setPixelSize(34);
  name.setBold(true);
  painter.setFont(name);
  painter.setPen(kFoam);
  painter.drawText(QRect(0, 230, 320, 44), Qt::AlignCenter, QStringLiteral("Halcyra"));
  QFont sub(QStringLiteral("DejaVu Sans"));
  sub.setPixelSize(20);
  sub.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  painter.setFont(sub);
  painter.setPen(kSun);
  painter.drawText(QRect(0, 274, 320, 30), Qt::AlignCenter, QStringLiteral("VINTO"));
  QFont body(QStringLiteral("DejaVu Sans"));
  body.setPixelSize(13);
  painter.setFont(body);
  painter.setPen(kFoam);
  // The tagline wraps within a 280 px box that leaves 20 px on each side of the 320 px picture.
  painter.drawText(QRect(20, 320, 280, 60), Qt::AlignCenter | Qt::TextWordWrap,
                   QStringLiteral("Your files, reachable from your other computers on the local network."));
  // The link area of the About box lies at 72,400 and is 177 x 25.
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(kFoam, 1.5));
  // White at alpha 40 of 255, so the gradient shows through the link's background.
  painter.setBrush(QColor(255, 255, 255, 40));
  // The half-pixel offsets put the 1.5 px outline through the centres of the link area's first and
  // last pixel rows and columns (72.5 to 248.5 across). The corner radius of 12 on a 24 px height
  // makes the ends round.
  painter.drawRoundedRect(QRectF(72.5, 400.5, 176, 24), 12, 12);
  QFont link(QStringLiteral("DejaVu Sans"));
  link.setPixelSize(13);
  link.setUnderline(true);
  painter.setFont(link);
  painter.drawText(QRect(72, 400, 177, 25), Qt::AlignCenter, QStringLiteral("Visit our web site"));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // QFont and QPainter text need a QGuiApplication even though no window is shown.
  QGuiApplication app(argc, argv);
  // With no argument the pictures go to the current folder. argv[1] is read in the local 8-bit
  // encoding.
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  // The evaluation short-circuits: when banner.png cannot be saved, the About picture is never
  // drawn. QImage::save picks PNG from the ".png" suffix.
  if (!Banner().save(folder + QStringLiteral("/banner.png")) || !About().save(folder + QStringLiteral("/about.png"))) {
    std::fprintf(stderr, "cannot write the pictures into %s\n", qPrintable(folder));
    return 1;
  }
  return 0;
}
