(function(){var K=__KEYS__;var el=__FIND__(__SEL__);if(!el)return null;
el.scrollIntoView({block:'center',inline:'center'});
var r=el.getBoundingClientRect();var x=r.left+r.width/2,y=r.top+r.height/2;
function fire(type,bubbles,pointer){try{var o={bubbles:bubbles,cancelable:true,composed:true,view:window,clientX:x,clientY:y};
var C=pointer&&window.PointerEvent?window.PointerEvent:MouseEvent;el.dispatchEvent(new C(type,o));}catch(e){}}
fire('pointerover',true,true);fire('mouseover',true,false);fire('mouseenter',false,false);fire('mousemove',true,false);
var o=__OFFSET__(el),a={};a[K.HoverAnswer.x]=x+o.x;a[K.HoverAnswer.y]=y+o.y;return a;})()
