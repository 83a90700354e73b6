#!/usr/bin/python3
"""Drives the start page in Debian's headless Chromium, as a visitor would use it.

usage: start_page_browser.py START_URL SCREENSHOT_PREFIX DOWNLOAD_ROOT CASE...
  CASE is "<0|1><address>": 1 ticks "write the address backwards".

For each case the script opens the start page, types the address, ticks the box when asked,
and presses the button; the relayed file arrives as a download. The first case that ticks the
box is also photographed before the button is pressed, at a desktop and a phone size
(SCREENSHOT_PREFIX-desktop.png, -phone.png). Prints, per case:
  link<TAB>the link the page shows
  download<TAB>path of the downloaded file
  url<TAB>the tab's address afterwards
and at the end "tabs<TAB>number of open tabs".
"""
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def wait_for_download(folder, limit=60):
    """Path of the one finished download in `folder`, once its size has settled."""
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        names = os.listdir(folder)
        done = [n for n in names if not n.endswith(".crdownload")]
        if done and len(done) == len(names):
            path = os.path.join(folder, done[0])
            size = os.path.getsize(path)
            if last == size:
                return path
            last = size
        time.sleep(0.25)
    raise SystemExit("no download arrived in %s: %s" % (folder, os.listdir(folder)))


def main():
    start_url, screenshot_prefix, download_root = sys.argv[1:4]
    cases = sys.argv[4:]
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1280,800", "--disable-gpu", "--no-first-run"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {
        "download.prompt_for_download": False,
        "download.directory_upgrade": True,
        "safebrowsing.enabled": False,
    })
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    photographed = False
    try:
        for number, case in enumerate(cases):
            backwards, address = case[0] == "1", case[1:]
            folder = os.path.join(download_root, "case%d" % number)
            os.makedirs(folder, exist_ok=True)
            driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                   {"behavior": "allow", "downloadPath": folder})
            driver.get(start_url)
            field = driver.find_element(By.ID, "address")
            field.send_keys(address)
            box = driver.find_element(By.ID, "backwards")
            if backwards != box.is_selected():
                box.click()
            print("link\t" + driver.find_element(By.ID, "link").text, flush=True)
            if backwards and not photographed:
                driver.save_screenshot(screenshot_prefix + "-desktop.png")
                driver.set_window_size(390, 844)
                driver.save_screenshot(screenshot_prefix + "-phone.png")
                driver.set_window_size(1280, 800)
                photographed = True
            driver.find_element(By.ID, "go").click()
            print("download\t" + wait_for_download(folder), flush=True)
            print("url\t" + driver.current_url, flush=True)
        print("tabs\t%d" % len(driver.window_handles), flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
