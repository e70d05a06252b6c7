#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

// One QApplication for the whole test executable, offscreen, animations instant.
class WidgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
};

// Hand-built mouse events (QTest's moves carry no pressed button in Qt 6), sent to
// the widget that would get them: presses to w, moves and releases to the grabber.
void press(QWidget* w, QPointF at);
void move(QWidget* w, QPointF at);
void release(QWidget* w, QPointF at);
