"""Renders the shared recordings of the test files into the build folder
before they start (a CTest fixture), so that files running side by side do
not each render the same room. The files render what is missing themselves."""

import conftest

if __name__ == "__main__":
    conftest.room()
    conftest.small()
