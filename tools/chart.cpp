// The stats chart: stacked bars of the runs by outcome per period, and the yield as a line,
// drawn with Qt Charts on the offscreen platform (no display needed), saved as PNG or SVG.
#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPainter>
#include <QStackedBarSeries>
#include <QSvgGenerator>
#include <QValueAxis>
#include <cstdlib>
#include <memory>

#include "tools/tool.h"

namespace tool {

namespace {

// The stacked bars of the runs by outcome, one category per period, on the left axis of runs.
void AddBars(QChart* chart, const std::vector<PeriodBars>& periods) {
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
  long long highest = 1;
  for (const auto& p : periods) {
    categories << QString::fromStdString(p.period);
    highest =
        std::max(highest, p.module_ok + p.reset_nok + p.write_nok + p.update_nok + p.interrupted);
  }
  for (const Outcome& o : outcomes) {
    auto* set = new QBarSet(o.name);
    set->setColor(o.colour);
    for (const auto& p : periods) *set << static_cast<double>(p.*(o.count));
    bars->append(set);
  }
  chart->addSeries(bars);
  auto* x = new QBarCategoryAxis();
  x->append(categories);
  chart->addAxis(x, Qt::AlignBottom);
  bars->attachAxis(x);
  auto* runs = new QValueAxis();
  runs->setRange(0, static_cast<double>(highest));
  runs->setTitleText("runs");
  runs->setLabelFormat("%d");
  runs->applyNiceNumbers();
  chart->addAxis(runs, Qt::AlignLeft);
  bars->attachAxis(runs);
}

// The yield per period as a line on the right axis of percent.
void AddYield(QChart* chart, const std::vector<PeriodBars>& periods) {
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
  chart->addAxis(percent, Qt::AlignRight);
  yield->attachAxis(percent);
  // The line's points sit at the bar categories' centres.
  auto* line_x = new QValueAxis();
  line_x->setRange(-0.5, static_cast<double>(periods.size()) - 0.5);
  line_x->setVisible(false);
  chart->addAxis(line_x, Qt::AlignBottom);
  yield->attachAxis(line_x);
}

Status SaveSvg(QChartView& view, const std::string& file) {
  QSvgGenerator generator;
  generator.setFileName(QString::fromStdString(file));
  generator.setSize(QSize(960, 540));
  generator.setViewBox(QRect(0, 0, 960, 540));
  generator.setTitle("brenvik-tool stats");
  QPainter painter;
  if (!painter.begin(&generator)) return Status::Failure("cannot write the picture");
  view.render(&painter);
  painter.end();
  return Status::Ok();
}

}  // namespace

Status DrawChart(const std::vector<PeriodBars>& periods, const std::string& file) {
  const bool svg = file.size() > 4 && file.compare(file.size() - 4, 4, ".svg") == 0;
  const bool png = file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0;
  if (!svg && !png) {
    return Status::Failure("the chart is a .png or a .svg file");
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The toolkit's notes about the offscreen platform are no concern of the tool's user.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static int argc = 1;
  static char name[] = "brenvik-tool";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  auto* chart = new QChart();
  chart->setTitle("Runs by outcome and yield");
  AddBars(chart, periods);
  AddYield(chart, periods);

  QChartView view(chart);
  view.setRenderHint(QPainter::Antialiasing);
  view.resize(960, 540);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QCoreApplication::processEvents();
  if (svg) return SaveSvg(view, file);
  if (!view.grab().save(QString::fromStdString(file), "PNG")) {
    return Status::Failure("cannot write the picture");
  }
  return Status::Ok();
}

}  // namespace tool
