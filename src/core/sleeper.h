#pragma once

// Blocking sleeps of the calling thread, and one wait that keeps the calling thread's event
// loop running.
class Sleeper
{
public:
    Sleeper() = delete;

    static void usleep(unsigned long us);
    static void msleep(unsigned long ms);
    static void sleep(unsigned long s);
    // Waits ms milliseconds while the calling thread's events keep being processed; returns at
    // once for 0 or less.
    static void delay(int ms);
};
