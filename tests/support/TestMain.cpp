#include <gtest/gtest.h>

#ifdef TOLVANE_TEST_GUI
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

// Tests run on the main thread of a real Qt application, so timers, queued signals and
// coroutines behave as they do in Tolvane.
int main(int argc, char** argv)
{
    Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
