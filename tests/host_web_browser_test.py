"""host_web_browser_test.py - the web view's page in a real browser (headless Chromium driven
by Selenium) against the real host running the real module.

The page loads with the watched variables and the start-up warning; clicking BUTTON (a
press) starts the generator and LAMP's element follows the wave (on about 4 s, off about 4 s); a force
shows as forced and holds, its release clears it; a value the host refuses shows the host's
message; the trend fills with points, stands still while paused and zooms. A screenshot of
the page is left where METRONOME_SCREENSHOT says.

Exits 77 (skipped) only when Chromium, its driver or Selenium is not installed.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_web_support as web  # noqa: E402

PERIOD_S = 0.1
MISSING = web.browser_available()
if MISSING is None:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait


def value_of(driver, path):
    return driver.find_element(By.CSS_SELECTOR, '.value[data-path="%s"]' % path)


def row_of(driver, path):
    return value_of(driver, path).find_element(By.XPATH, "ancestor::tr")


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = web.Host()
        options = webdriver.ChromeOptions()
        options.binary_location = web.shutil.which("chromium")
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1600,1000", "--no-first-run", "--disable-extensions"):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(web.shutil.which("chromedriver")),
                                      options=options)
        cls.driver.set_page_load_timeout(web.PATIENCE)
        cls.driver.set_script_timeout(web.PATIENCE)
        cls.driver.get(cls.host.url)
        cls.wait = WebDriverWait(cls.driver, web.PATIENCE, poll_frequency=0.02)

    @classmethod
    def tearDownClass(cls):
        shot = os.environ.get("METRONOME_SCREENSHOT")
        try:
            if shot:
                Select(cls.driver.find_element(By.ID, "window")).select_by_visible_text("30")
                time.sleep(0.5)
                cls.driver.save_screenshot(shot)
        finally:
            cls.driver.quit()
            status = cls.host.stop()
            cls.host.cleanup()
        if status != 0:
            raise AssertionError("the host did not stop cleanly")

    def text_becomes(self, path, text):
        self.wait.until(lambda d: value_of(d, path).text == text,
                        "%s never showed %s (shows %s)" % (path, text, value_of(self.driver,
                                                                                path).text))
        return time.monotonic()

    def test_1_page_shows_the_watched_variables_and_the_log(self):
        d = self.driver
        self.wait.until(lambda d: d.find_element(By.ID, "link").text == "live")
        shown = [e.get_attribute("data-path") for e in d.find_elements(By.CSS_SELECTOR,
                                                                         "#vars .value")]
        self.assertEqual(shown, ["GEN.RUNNING", "GEN.ON_TIMER.ET", "GEN.OFF_TIMER.ET", "BUTTON",
                                 "LAMP"])
        self.text_becomes("LAMP", "FALSE")
        self.wait.until(lambda d: "RETAIN memory invalid" in d.find_element(By.ID, "log").text)
        self.wait.until(lambda d: d.find_element(By.ID, "period").text == "100.0 ms")
        tick = int(d.find_element(By.ID, "tick").text)
        self.wait.until(lambda d: int(d.find_element(By.ID, "tick").text) > tick + 3)
        severe = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(severe, [], "the page logged errors")

    def watch(self, path):
        """Records in the page, from now on, each text that `path`'s element is given together
        with the tick the page shows beside it: the page sets both from one snapshot in one
        task, so the pair is that snapshot's, however late this test gets to look."""
        self.driver.execute_script("""
            const el = document.querySelector('.value[data-path="' + arguments[0] + '"]');
            window.watched = [];
            new MutationObserver(() => window.watched.push(
                [el.textContent, Number(document.getElementById('tick').textContent)]))
              .observe(el, {childList: true, characterData: true, subtree: true});
        """, path)

    def ticks_of(self, texts):
        """The ticks at which the watched element came to show each of `texts` in turn."""
        found = []

        def seen(d):
            found.clear()
            for text, tick in d.execute_script("return window.watched;"):
                if len(found) < len(texts) and text == texts[len(found)]:
                    found.append(tick)
            return len(found) == len(texts)

        self.wait.until(seen, "the page never showed %s in turn" % " then ".join(texts))
        return found

    def test_2_clicking_button_starts_the_wave_and_lamp_follows_it(self):
        d = self.driver
        self.watch("LAMP")
        value_of(d, "BUTTON").click()  # a press: TRUE for 300 ms, then FALSE
        self.text_becomes("GEN.RUNNING", "TRUE")
        # How long LAMP was on and off as the page showed it, in the module's periods. A cycle
        # held up (started late or ran long, as the cycle monitor says) shows its change that
        # much later and its missed periods have no tick: the bounds allow that, no more.
        rise, fall, rise2 = (tick * PERIOD_S for tick in self.ticks_of(["TRUE", "FALSE", "TRUE"]))
        m = self.host.get_json("/api/stats")["monitor"]
        held = (m["lateness_max_ns"] + m["exec_max_ns"]) / 1e9
        why = " (cycles held up to %.3f s)" % held
        self.assertGreater(fall - rise, 3.0 - held, "LAMP was on for %.2f s" % (fall - rise) + why)
        self.assertLess(fall - rise, 6.0 + held, "LAMP was on for %.2f s" % (fall - rise) + why)
        self.assertGreater(rise2 - fall, 3.0 - held,
                           "LAMP was off for %.2f s" % (rise2 - fall) + why)
        self.assertEqual(value_of(d, "GEN.RUNNING").text, "TRUE")

    def test_3_force_shows_as_forced_holds_and_release_clears_it(self):
        d = self.driver
        box = d.find_element(By.CSS_SELECTOR, 'input[data-path="LAMP"]')
        box.clear()
        box.send_keys("FALSE")
        row_of(d, "LAMP").find_element(By.XPATH, ".//button[text()='force']").click()
        self.wait.until(lambda d: value_of(d, "LAMP").get_attribute("data-forced") == "true")
        self.assertIn("forced", row_of(d, "LAMP").get_attribute("class"))
        self.assertTrue(row_of(d, "LAMP").find_element(By.CSS_SELECTOR, ".badge").is_displayed())
        # The generator runs (test 2): a whole on-time passes and the force holds LAMP off.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            self.assertEqual(value_of(d, "LAMP").text, "FALSE", "the force did not hold")
            time.sleep(0.1)
        release = d.find_element(By.CSS_SELECTOR, 'button.release[data-path="LAMP"]')
        self.assertTrue(release.is_enabled())
        release.click()
        self.wait.until(lambda d: value_of(d, "LAMP").get_attribute("data-forced") == "false")
        self.assertNotIn("forced", row_of(d, "LAMP").get_attribute("class"))
        self.text_becomes("LAMP", "TRUE")  # the wave is back

    def test_4_a_refused_value_shows_the_hosts_message(self):
        d = self.driver
        box = d.find_element(By.CSS_SELECTOR, 'input[data-path="GEN.ON_TIMER.ET"]')
        box.clear()
        box.send_keys("4 apples")
        row_of(d, "GEN.ON_TIMER.ET").find_element(By.XPATH, ".//button[text()='write']").click()
        self.wait.until(lambda d: "TIME" in d.find_element(By.ID, "message").text)
        self.assertFalse(value_of(d, "GEN.ON_TIMER.ET").get_attribute("data-forced") == "true")

    def test_5_trend_has_points_pauses_and_zooms(self):
        d = self.driver
        points = lambda: int(d.find_element(By.ID, "points").text.split()[0])  # noqa: E731
        self.wait.until(lambda d: points() >= 20)
        self.assertTrue(d.find_element(By.CSS_SELECTOR, "#chart canvas").is_displayed())
        d.find_element(By.ID, "pause").click()
        time.sleep(0.3)
        newest = "return chart.xAxisRange()[1]"
        held = d.execute_script(newest)
        time.sleep(1.0)
        self.assertEqual(d.execute_script(newest), held, "the trend moved while paused")
        d.find_element(By.ID, "pause").click()
        self.wait.until(lambda d: d.execute_script(newest) > held)
        # Drag across the middle of the plot: the time axis zooms in.
        canvas = d.find_elements(By.CSS_SELECTOR, "#chart canvas")[-1]
        ActionChains(d).move_to_element_with_offset(canvas, -150, 0).click_and_hold() \
            .move_by_offset(200, 0).release().perform()
        self.assertTrue(d.execute_script("return chart.isZoomed('x')"), "no zoom")
        Select(d.find_element(By.ID, "window")).select_by_visible_text("10")
        self.assertFalse(d.execute_script("return chart.isZoomed('x')"),
                         "choosing a window did not zoom out")


if __name__ == "__main__":
    if MISSING is not None:
        print("skipped: not installed: " + MISSING)
        sys.exit(77)
    unittest.main()
