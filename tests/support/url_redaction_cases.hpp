#pragma once
// The one table of URLs and how each is shown wherever a URL reaches a log line or the status
// snapshot (`broker::RedactUrl`): the broker's test checks the function, the snapshot's test
// that "status.json" shows exactly this.

namespace quorvel::test {

struct RedactedUrl {
  const char* url;
  const char* shown;
};

inline constexpr RedactedUrl kRedactedUrls[] = {
    {"amqp://box:s3cret@broker.example:5672/vh", "amqp://box:***@broker.example:5672/vh"},
    {"amqps://box:s3cret@broker.example/?cacertfile=/etc/ca.pem",
     "amqps://box:***@broker.example/?cacertfile=/etc/ca.pem"},
    {"amqp://box:p@ss/w:rd@broker.example", "amqp://box:***@broker.example"},
    {"amqp://box@broker.example", "amqp://box@broker.example"},
    {"amqp://broker.example", "amqp://broker.example"},
    {"box:s3cret@broker.example", "***"},
    // Passwords with the URL's own delimiters, unencoded: all of it up to the last '@' goes.
    {"amqp://box:Top?Secret99@broker.example:5672/", "amqp://box:***@broker.example:5672/"},
    {"amqp://box:Top#Secret99@broker.example/vh", "amqp://box:***@broker.example/vh"},
    {"amqp://box:Top@Secret99@broker.example", "amqp://box:***@broker.example"},
    {"amqp://box:Top/Secret99@broker.example/vh", "amqp://box:***@broker.example/vh"},
    {"amqp://box:Top%Secret99@broker.example", "amqp://box:***@broker.example"},
    {"amqp://box:Top:Secret99@broker.example:5672", "amqp://box:***@broker.example:5672"},
    {"amqps://box:a?b#c@d/e%f:g@broker.example/?cacertfile=/etc/ca.pem",
     "amqps://box:***@broker.example/?cacertfile=/etc/ca.pem"},
    // An '@' after the host (a CA file's path) hides more, never less.
    {"amqps://box:s3cret@broker.example/?cacertfile=/etc/a@b.pem", "amqps://box:***@b.pem"},
    // The back end's URL, as the snapshot shows it.
    {"https://core.example/api/", "https://core.example/api/"},
    {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
    {"https://core.example/api/?region=eu#top", "https://core.example/api/?region=eu#top"},
    {"https://shop:p/ss@core.example/api/", "https://shop:***@core.example/api/"},
    {"https://shop:p?ss@core.example/api/", "https://shop:***@core.example/api/"},
    {"https://shop@core.example/api/", "https://shop@core.example/api/"},
};

}  // namespace quorvel::test
