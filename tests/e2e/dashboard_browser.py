#!/usr/bin/python3
"""The dashboard in headless Chromium, beside a running gang of two emulated slots.

Called by dashboard_test.sh once the gang and the server run. Prints one line per check and
ends with status 1 when one failed.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

failures = []


def check(name, expected, actual):
    if expected == actual:
        print(f"ok: {name}")
    else:
        print(f"FAILED: {name}: expected {expected!r}, got {actual!r}")
        failures.append(name)


def api(url, path):
    with urllib.request.urlopen(url.rstrip("/") + path, timeout=10) as reply:
        return json.load(reply)


def window_colour(window_id):
    """The colour of the station window's background (8, 8 inside it), as RRGGBB."""
    geometry = subprocess.run(["xdotool", "getwindowgeometry", window_id], capture_output=True,
                              text=True).stdout
    x, y = (int(v) for v in geometry.split("Position: ")[1].split(" ")[0].split(","))
    out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x + 8}+{y + 8}", "-depth",
                          "8", "txt:-"], capture_output=True, text=True).stdout
    found = re.search(r"#([0-9A-Fa-f]{6})\b", out.split("\n", 1)[-1])
    return found.group(1).upper() if found else ""


class WindowWatch(threading.Thread):
    """Notes when the window first shows blue (WORKING) and then green (MODULE OK)."""

    def __init__(self, window_id):
        super().__init__(daemon=True)
        self.window_id = window_id
        self.working_at = None
        self.ok_at = None
        self.stop = False

    def run(self):
        while not self.stop and self.ok_at is None:
            colour = window_colour(self.window_id)
            now = time.monotonic()
            if colour == "0000FF" and self.working_at is None:
                self.working_at = now
            if colour == "008000" and self.working_at is not None:
                self.ok_at = now
            time.sleep(0.02)


def tile(driver, slot):
    for t in driver.find_elements(By.CSS_SELECTOR, "section.tile"):
        if t.get_attribute("data-slot") == slot:
            return t
    return None


def tile_state(driver, slot):
    """status, progress value or None, serial, colour class, as the page shows them now."""
    return driver.execute_script(
        """
        const tiles = document.querySelectorAll('section.tile');
        for (const t of tiles) {
          if (t.dataset.slot !== arguments[0]) continue;
          const bar = t.querySelector('progress');
          return [t.querySelector('.status').textContent,
                  bar && !bar.hidden ? bar.value : null,
                  t.querySelector('.serial').textContent, t.className,
                  t.querySelector('.stage').textContent];
        }
        return null;""", slot)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--station", required=True)
    p.add_argument("--slot1", required=True)
    p.add_argument("--slot2", required=True)
    p.add_argument("--shots", required=True)
    p.add_argument("--tool", required=True)
    a = p.parse_args()
    os.makedirs(a.shots, exist_ok=True)

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,860", "--lang=en"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        run(a, driver)
    finally:
        driver.quit()
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


def press_start(window):
    """A real click on the window's START button."""
    subprocess.run(["xdotool", "mousemove", "--window", window, "329", "162", "click", "1"],
                   check=True)


def run(a, driver):
    driver.get(a.url)
    deadline = time.monotonic() + 10
    while "live" not in driver.find_element(By.ID, "live").text and time.monotonic() < deadline:
        time.sleep(0.05)
    check("the floor's stream is live", True,
          driver.find_element(By.ID, "live").text.startswith("live"))

    # Slot 2's module holds markup as its identity: shown as text, nothing run.
    press_start(a.slot2)
    clicked = time.monotonic()
    hostile = "<img src=x onerror=alert(1)>"
    deadline = time.monotonic() + 60
    state = None
    while time.monotonic() < deadline:
        state = tile_state(driver, "2")
        if state and state[0] == "MODULE OK":
            break
        if state is None and time.monotonic() - clicked > 15:
            # A click a loaded X server dropped: START once more (no run began, no tile).
            press_start(a.slot2)
            clicked = time.monotonic()
        time.sleep(0.05)
    check("slot 2 finished", "MODULE OK", state[0] if state else None)
    check("the hostile identity shows as text on the floor", hostile, state[2] if state else None)
    check("no image was made of it", 0,
          len(driver.find_elements(By.CSS_SELECTOR, "section.tile img")))

    # START in slot 1, with a real click; the window and the page watched side by side.
    watch = WindowWatch(a.slot1)
    watch.start()
    press_start(a.slot1)
    clicked = time.monotonic()
    working_seen, stages, bars, ok_at, serial, shot = False, [], [], None, "", False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        state = tile_state(driver, "1")
        now = time.monotonic()
        if state is None and now - clicked > 15:
            # A click a loaded X server dropped: START once more (no run began, no tile).
            press_start(a.slot1)
            clicked = now
        if state:
            status, bar, serial, classes, stage = state
            if status == "WORKING":
                working_seen = True
                if stage and (not stages or stages[-1] != stage):
                    stages.append(stage)
                if bar is not None and (not bars or bars[-1] != bar):
                    bars.append(bar)
                if len(bars) == 3 and not shot:
                    shot = True
                    driver.save_screenshot(os.path.join(a.shots, "dashboard-floor.png"))
            if status == "MODULE OK" and working_seen:
                ok_at = now
                check("the finished tile is green", True, "c-green" in classes)
                break
        time.sleep(0.02)
    watch.join(timeout=5)
    check("one tile per slot, in the order of the slots", ["1", "2"],
          [t.get_attribute("data-slot") for t in driver.find_elements(By.CSS_SELECTOR, "#floor > *")])
    watch.stop = True
    check("the tile showed WORKING", True, working_seen)
    check("the tile named the download stage", True, "download" in stages)
    moving = len(bars) >= 3 and all(b < c for b, c in zip(bars, bars[1:]))
    check(f"the progress bar moved ({bars})", True, moving)
    check("the tile showed MODULE OK", True, ok_at is not None)
    check("the window showed MODULE OK", True, watch.ok_at is not None)
    if ok_at is not None and watch.ok_at is not None:
        lag = ok_at - watch.ok_at
        print(f"the tile followed the window by {lag:.3f} s")
        check("the tile follows the window within 1 s", True, lag <= 1.0)

    # The new serial is the journal's, and the module's.
    journal = json.loads(subprocess.run([a.tool, "journal", "--format", "json"], cwd=a.station,
                                        capture_output=True, text=True, check=True).stdout)
    newest = journal[-1]
    check("the tile's serial is the run's", newest["serial"], serial)
    check("the serial is new", "new", newest["serial_source"])
    check("the serial looks like one", True, serial.startswith("DV1"))

    # The API says what the floor says.
    live = api(a.url, "/api/v1/live")
    slot1 = [t for t in live["tiles"] if t["slot"] == "1"][0]
    check("live API status as the tile", "MODULE OK", slot1["status"])
    check("live API serial as the tile", serial, slot1["serial"])

    # The module page, found by typing the serial into the search box and Enter, as a
    # scanner does.
    box = driver.find_element(By.CSS_SELECTOR, "header form.search input[name=serial]")
    box.send_keys(serial + Keys.ENTER)
    deadline = time.monotonic() + 10
    while "/module" not in driver.current_url and time.monotonic() < deadline:
        time.sleep(0.05)
    heading = driver.find_element(By.CSS_SELECTOR, "h2.serial").text
    check("the module page found the serial", serial, heading)
    rows = driver.find_elements(By.CSS_SELECTOR, "main table tbody tr")
    records = api(a.url, "/api/v1/serials/" + urllib.parse.quote(serial, safe=""))["records"]
    check("one record, in the page and the API", (1, 1), (len(rows), len(records)))
    if rows and records:
        cells = [c.text for c in rows[0].find_elements(By.TAG_NAME, "td")]
        r = records[0]
        check("the page's record is the API's",
              [str(r["id"]), r["slot"], r["started_at"], r["outcome"], r["serial_source"]],
              cells[:5])
    driver.save_screenshot(os.path.join(a.shots, "dashboard-module.png"))

    driver.get(a.url.rstrip("/") + "/module?serial=" + urllib.parse.quote(hostile, safe=""))
    check("the hostile identity shows as text on its page", hostile,
          driver.find_element(By.CSS_SELECTOR, "h2.serial").text)
    check("no markup of it on its page", 0, len(driver.find_elements(By.CSS_SELECTOR, "main img")))
    check("only the page's own script", ["/static/dashboard.js"],
          [urllib.parse.urlparse(s.get_attribute("src")).path
           for s in driver.find_elements(By.TAG_NAME, "script")])
    alerts = 0
    try:
        driver.switch_to.alert.dismiss()
        alerts = 1
    except Exception:
        pass
    check("no alert ran", 0, alerts)
    hostile_records = api(a.url, "/api/v1/serials/" + urllib.parse.quote(hostile, safe=""))
    check("the API holds the identity as it is", hostile, hostile_records["records"][0]["serial"])
    # The station's page: its runs, the figures as SVG charts, the filters.
    driver.get(a.url.rstrip("/") + "/station/local")
    page_runs = [r.find_elements(By.TAG_NAME, "td")[0].text
                 for r in driver.find_elements(By.CSS_SELECTOR, "main table tbody tr")]
    api_runs = [str(r["id"]) for r in api(a.url, "/api/v1/runs?station=local")["runs"]]
    check("the station page lists the API's runs", api_runs, page_runs)
    check("five charts drawn", 5, len(driver.find_elements(By.CSS_SELECTOR, "figure.chart svg")))
    driver.save_screenshot(os.path.join(a.shots, "dashboard-station.png"))

    # The browser said nothing of a refused inline script or a failed request.
    problems = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    check("no errors in the browser's console", [], problems)


if __name__ == "__main__":
    sys.exit(main())
