// Loads pages in headless Chromium through the relay's proxy and checks what
// the page shows. Run by browser_test.cpp:
//
//   VORN_PROXY_PASSWORD=... node load_pages.mjs '<plan as JSON>'
//
// plan: {playwright, proxy, deadEnd, spki, hosts: [names the browser may ask for],
//        pages: [{url, marker, subject?, issuer?}], refused: [{url, error}]}
// The password comes from the environment so that it never shows in a process list.
// Prints one line per check ("ok ..." or "FAIL ...") and exits 0 only when all pass.
import { createRequire } from 'node:module';

const plan = JSON.parse(process.argv[2]);
const password = process.env.VORN_PROXY_PASSWORD;
const { chromium } = createRequire(import.meta.url)(plan.playwright);

const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
};

// A browser that hangs must not hang the suite; the driver has its own limit too.
const watchdog = setTimeout(() => {
  console.log('FAIL the whole run took longer than 60 s');
  process.exit(3);
}, 60_000);

// What the origin must never see from a proxy that forwards without forwarding headers.
const proxyOnlyHeaders = ['proxy-authorization', 'proxy-connection', 'forwarded', 'x-forwarded-for',
  'x-forwarded-host', 'x-forwarded-proto', 'via'];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // Playwright adds a fresh temporary --user-data-dir and removes it on close.
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Accepts the test server's key only: its certificate comes from a CA the browser does not know.
    `--ignore-certificate-errors-spki-list=${plan.spki}`],
  // The browser's own background requests (update checks, account probes)
  // use this proxy, a loopback port that refuses connections: they end on
  // this machine whatever the relay does with them. Pages use the context's.
  proxy: { server: plan.deadEnd },
  timeout: 30_000,
});
try {
  const context = await browser.newContext({ proxy: { server: plan.proxy, username: 'vorn', password } });
  // Page requests for any other name are stopped in the browser; its own
  // background requests are not seen here (see the DNS in browser_test.cpp).
  const allowed = (url) => plan.hosts.includes(new URL(url).hostname);
  const strays = [];
  await context.route((url) => !allowed(url.href), (route) => {
    strays.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  const freshPage = async () => {
    const fresh = await context.newPage();
    fresh.setDefaultTimeout(30_000);
    return fresh;
  };
  let page = await freshPage();
  // Chromium aborts loads in flight when the host's interfaces change, as they
  // do whenever a parallel test adds or removes its links: such a load is tried
  // again, in a new page, since the old one goes on to its error page and that
  // navigation would interrupt the next load.
  const load = async (url) => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await page.goto(url, { waitUntil: 'load', timeout: 30_000 });
      } catch (e) {
        // The error page of such an abort may also cut short the load that saw it.
        const aborted = e.message.includes('ERR_NETWORK_CHANGED') || e.message.includes('chrome-error://');
        if (attempt === 3 || !aborted) throw e;
        console.log(`   ${url}: ${e.message.split('\n')[0]}; loading again`);
        await page.close();
        page = await freshPage();
      }
    }
  };

  for (const want of plan.pages) {
    const began = Date.now();
    let response;
    try {
      response = await load(want.url);
    } catch (e) {
      check(false, `${want.url} did not load: ${e.message.split('\n')[0]}`);
      continue;
    }
    const loaded = Date.now() - began;
    check(response && response.status() === 200, `${want.url} answered ${response && response.status()}`);
    check(await page.textContent('#marker') === want.marker, `${want.url} shows the marker`);
    check(await page.textContent('#from-script') === `script ${want.marker}`, `${want.url} ran its script`);
    const seen = await page.$$eval('#headers li', (items) => items.map((li) => li.textContent));
    check(seen.includes('host') && seen.includes('user-agent'), `${want.url} origin saw host and user-agent`);
    const leaked = seen.filter((name) => proxyOnlyHeaders.includes(name));
    check(leaked.length === 0, `${want.url} origin saw no proxy headers${leaked.length ? ': ' + leaked.join(', ') : ''}`);
    if (want.subject) {
      const tls = await response.securityDetails();
      check(tls && tls.subjectName === want.subject && tls.issuer === want.issuer,
        `${want.url} came with the test certificate (${tls && tls.subjectName} from ${tls && tls.issuer}, ${tls && tls.protocol})`);
    }
    const t = response.request().timing();
    console.log(`   ${want.url} loaded in ${loaded} ms, first byte after ${Math.round(t.responseStart)} ms`);
  }

  for (const want of plan.refused) {
    let error = '';
    try {
      await load(want.url);
    } catch (e) {
      error = e.message.split('\n')[0];
    }
    check(error.includes(want.error), `${want.url} refused with ${want.error}: ${error || 'it loaded'}`);
  }
  check(strays.length === 0, `no page request outside the test names${strays.length ? ': ' + strays.join(' ') : ''}`);
  await context.close();
} catch (e) {
  check(false, `browser run: ${e.message.split('\n')[0]}`);
} finally {
  await browser.close();
  clearTimeout(watchdog);
}
console.log(`${failures.length ? 'FAILED' : 'PASSED'} ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
