"""Bounded waits for the Python tests: poll a condition until it holds or a
deadline passes. The deadline only stops a test that would hang; it judges
no speed."""
import time


def wait_until(predicate, what, timeout=120.0):
    """Polls `predicate` until it returns something true, and returns that;
    fails the test naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what} after {timeout:.0f} s")
        time.sleep(0.05)
