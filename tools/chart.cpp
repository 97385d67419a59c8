// The stats chart: stacked bars of the runs by outcome per period, and the yield as a line,
// drawn with Qt Charts on the offscreen platform (no display needed), saved as PNG or SVG.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPainter>
#include <QStackedBarSeries>
#include <QSvgGenerator>
#include <QValueAxis>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "files/files.h"
#include "tools/tool.h"

namespace tool {

namespace {

// The stacked bars of the runs by outcome, one category per period, on the left axis of runs.
void AddBars(QChart* chart, const std::vector<PeriodBars>& periods, const ChartAxes& axes) {
  auto* bars = new QStackedBarSeries();
  struct Outcome {
    const char* name;
    QColor colour;
    long long PeriodBars::*count;
  };
  const Outcome outcomes[] = {
      {"MODULE OK", QColor(0x00, 0x80, 0x00), &PeriodBars::module_ok},
      {"RESET NOK", QColor(0xFF, 0x00, 0x00), &PeriodBars::reset_nok},
      {"WRITE NOK", QColor(0xB0, 0x00, 0x60), &PeriodBars::write_nok},
      {"UPDATE NOK", QColor(0xFF, 0x80, 0x00), &PeriodBars::update_nok},
      {"interrupted", QColor(0xC0, 0xC0, 0xC0), &PeriodBars::interrupted},
  };
  QStringList categories;
  for (const std::string& label : axes.labels) categories << QString::fromStdString(label);
  for (const Outcome& o : outcomes) {
    auto* set = new QBarSet(o.name);
    set->setColor(o.colour);
    for (const auto& p : periods) *set << static_cast<double>(p.*(o.count));
    bars->append(set);
  }
  chart->addSeries(bars);
  auto* x = new QBarCategoryAxis();
  x->append(categories);
  x->setTitleText(QString::fromStdString(axes.x_title));
  if (axes.upright_labels) x->setLabelsAngle(-90);
  chart->addAxis(x, Qt::AlignBottom);
  bars->attachAxis(x);
  auto* runs = new QValueAxis();
  runs->setRange(0, static_cast<double>(axes.runs_top));
  runs->setTitleText("runs");
  runs->setLabelFormat("%d");
  runs->setTickCount(axes.runs_ticks);
  chart->addAxis(runs, Qt::AlignLeft);
  bars->attachAxis(runs);
}

// The yield per period as a line on the right axis of percent.
void AddYield(QChart* chart, const std::vector<PeriodBars>& periods, const ChartAxes& axes) {
  auto* yield = new QLineSeries();
  yield->setName("yield (%)");
  yield->setColor(QColor(0x00, 0x00, 0xFF));
  for (size_t i = 0; i < periods.size(); ++i) {
    yield->append(static_cast<double>(i), periods[i].yield * 100);
  }
  chart->addSeries(yield);
  auto* percent = new QValueAxis();
  percent->setRange(0, 100);
  percent->setTitleText("yield (%)");
  percent->setLabelFormat("%d");
  percent->setTickCount(axes.runs_ticks);  // on the grid lines of the runs
  chart->addAxis(percent, Qt::AlignRight);
  yield->attachAxis(percent);
  // The line's points sit at the bar categories' centres.
  auto* line_x = new QValueAxis();
  line_x->setRange(-0.5, static_cast<double>(periods.size()) - 0.5);
  line_x->setVisible(false);
  chart->addAxis(line_x, Qt::AlignBottom);
  yield->attachAxis(line_x);
}

// The picture as SVG.
Result<std::string> SvgBytes(QChartView& view) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QSvgGenerator generator;
  generator.setOutputDevice(&buffer);
  generator.setSize(QSize(960, 540));
  generator.setViewBox(QRect(0, 0, 960, 540));
  generator.setTitle("brenvik-tool stats");
  QPainter painter;
  if (!painter.begin(&generator)) return Result<std::string>::Failure("cannot draw the chart");
  view.render(&painter);
  painter.end();
  return buffer.data().toStdString();
}

// The picture as PNG.
Result<std::string> PngBytes(QChartView& view) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  if (!view.grab().save(&buffer, "PNG")) {
    return Result<std::string>::Failure("cannot draw the chart");
  }
  return buffer.data().toStdString();
}

bool EndsWith(const std::string& s, const char* end) {
  const size_t n = std::strlen(end);
  return s.size() > n && s.compare(s.size() - n, n, end) == 0;
}

// A period's label without its year: 2026-12-01 -> 12-01, 2026-12-01T14 -> 12-01 14h,
// 2026-W50 -> W50, 2026-12 -> 12.
std::string WithoutYear(const std::string& period, const std::string& by) {
  if (period.size() < 5) return period;
  std::string rest = period.substr(5);
  if (by == "hour" && rest.size() == 8 && rest[5] == 'T')
    rest = rest.substr(0, 5) + " " + rest.substr(6) + "h";
  return rest;
}

}  // namespace

ChartAxes ChartLayout(const std::vector<PeriodBars>& periods, const std::string& by) {
  ChartAxes axes;
  std::set<std::string> years;
  long long highest = 0;
  for (const auto& p : periods) {
    years.insert(p.period.substr(0, 4));
    highest =
        std::max(highest, p.module_ok + p.reset_nok + p.write_nok + p.update_nok + p.interrupted);
  }
  const bool one_year = years.size() == 1 && by != "month";
  for (const auto& p : periods) {
    axes.labels.push_back(one_year ? WithoutYear(p.period, by) : p.period);
  }
  const std::string unit = by == "week" ? "ISO week" : by;
  axes.x_title = one_year ? unit + " (" + *years.begin() + ")" : unit;
  // Labels stand upright once they would not fit side by side on the 960-pixel chart.
  size_t widest = 0;
  for (const std::string& label : axes.labels) widest = std::max(widest, label.size());
  axes.upright_labels = periods.size() * (widest * 8 + 8) > 780;
  // A tenth of the tallest bar as headroom at least, then up to a round number.
  const long long wanted = highest + std::max(1LL, (highest + 9) / 10);
  long long step = 1;
  while (wanted > step * 10) step *= 10;
  for (const long long nice : {1LL, 2LL, 5LL, 10LL}) {
    if (wanted <= step * nice) {
      axes.runs_top = step * nice;
      break;
    }
  }
  // The top is 1, 2 or 5 times a power of ten: 0 to 5 in whole steps, above it in fifths.
  axes.runs_ticks = static_cast<int>(axes.runs_top <= 5 ? axes.runs_top + 1 : 6);
  return axes;
}

std::string ChartFileProblem(const std::string& file) {
  if (!EndsWith(file, ".png") && !EndsWith(file, ".svg")) {
    return "the chart is a .png or a .svg file";
  }
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (::access(folder.c_str(), W_OK) != 0) return "folder " + folder + ": " + std::strerror(errno);
  struct stat there {};
  if (::lstat(file.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
    return "is there and is not a regular file";
  }
  return "";
}

Status DrawChart(const std::vector<PeriodBars>& periods, const std::string& by,
                 const std::string& file) {
  if (const std::string why = ChartFileProblem(file); !why.empty()) return Status::Failure(why);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The toolkit's notes about the offscreen platform are no concern of the tool's user.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static int argc = 1;
  static char name[] = "brenvik-tool";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  auto* chart = new QChart();
  chart->setTitle("Runs by outcome and yield");
  const ChartAxes axes = ChartLayout(periods, by);
  AddBars(chart, periods, axes);
  AddYield(chart, periods, axes);

  QChartView view(chart);
  view.setRenderHint(QPainter::Antialiasing);
  view.resize(960, 540);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QCoreApplication::processEvents();
  const Result<std::string> bytes = EndsWith(file, ".svg") ? SvgBytes(view) : PngBytes(view);
  if (!bytes) return Status::Failure(bytes.error());
  const files::ReplaceOptions options{files::FinalLink::kRefuse, 0644, false};
  const files::Replaced written = files::ReplaceFileAtomically(file, *bytes, options);
  if (!written) return Status::Failure(std::strerror(written.error));
  return Status::Ok();
}

}  // namespace tool
