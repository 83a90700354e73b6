#!/usr/bin/python3
"""Opens relayed files in Debian's headless Chromium, as a visitor of the relay's site would.

usage: relay_browser.py PAGE_URL IMAGE_URL

The browser first gets a cookie of the relay's site, then opens PAGE_URL, a relayed HTML page
whose script would write document.cookie into its element "out", and IMAGE_URL, a relayed
image. Prints:
  cookie<TAB>the cookie the browser holds for the site
  out<TAB>the text of the page's element "out"
  image<TAB>the width in pixels the browser decoded the image at (0: not shown)
"""
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def main():
    page_url, image_url = sys.argv[1:3]
    profile = tempfile.mkdtemp(prefix="relay-browser-")
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        # A cookie of the relay's own site, as a login there would leave it.
        driver.get(page_url)
        driver.add_cookie({"name": "session", "value": "relay-site-secret", "path": "/"})
        print("cookie\t" + driver.get_cookie("session")["value"], flush=True)
        driver.get(page_url)
        print("out\t" + driver.find_element(By.ID, "out").text, flush=True)
        driver.get(image_url)
        width = driver.execute_script(
            "var i = document.images[0]; return i && i.complete ? i.naturalWidth : 0;")
        print("image\t%d" % width, flush=True)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
