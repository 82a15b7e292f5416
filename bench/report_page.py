#!/usr/bin/python3
"""Times a report page in headless chromium: first paint (navigation start to the page's first
contentful paint, and to its script having drawn everything) and a filter change (hide SOF
clicked, until the listing is filtered and drawn again; best of five on, five off).
Usage: report_page.py REPORT.html  -- prints "first_paint_ms ready_ms filter_ms"."""
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

with tempfile.TemporaryDirectory() as user_data:
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + user_data, "--window-size=1400,1000"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(300)
        driver.get("file://" + os.path.abspath(sys.argv[1]))
        while driver.execute_script("return document.body.dataset.ready") != "1":
            time.sleep(0.05)
        ready = float(driver.execute_script("return document.body.dataset.readyMs"))
        paint = driver.execute_script(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "return p ? p.startTime : -1")
        best = float("inf")
        for _ in range(10):
            elapsed = driver.execute_script(
                "const t = performance.now(); document.getElementById('hide-sof').click();"
                "document.getElementById('rows').getBoundingClientRect();"
                "return performance.now() - t")
            best = min(best, elapsed)
        print("%.0f %.0f %.0f" % (paint, ready, best))
    finally:
        driver.quit()
