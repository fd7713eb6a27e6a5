// The floor of an idle agent's memory: a Qt Widgets application with one
// window built and not shown (as `Belvane --background` starts), idle in its
// event loop until it is ended.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QLabel window("idle");
  window.adjustSize();
  return QApplication::exec();
}
