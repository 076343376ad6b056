(function(){var K=__KEYS__;var el=__FIND__(__SEL__);if(!el)return null;
el.scrollIntoView({block:'center',inline:'center'});
var r=el.getBoundingClientRect(),o=__OFFSET__(el);var a={};a[K.CentreAnswer.x]=r.left+r.width/2;a[K.CentreAnswer.y]=r.top+r.height/2;a[K.CentreAnswer.dx]=o.x;a[K.CentreAnswer.dy]=o.y;return a;})()
